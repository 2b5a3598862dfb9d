/*
 * StreamFanout: the stream filter of an engine link, shared by every Link
 * on it.
 *
 * A router's Link and the Links of the modules behind it share one engine
 * link, which takes one user filter. The fan-out is that filter: it offers
 * each packet to the stream table of every Link on the engine link that has
 * streams, so each module keeps its own, and is removed from the engine
 * link only when the last of them stops streaming.
 */
#ifndef ORVANE2_STREAMFANOUT_H
#define ORVANE2_STREAMFANOUT_H

#include "aLink.h"
#include "StreamTable.h"

namespace Tavrin {
namespace Orvane {
namespace StreamFanout {

// The table's filter runs on the engine link's input thread from now on
// (the fan-out is installed when the first table comes).
void Add(aLinkId id, StreamTable* table);
// The table is offered nothing more once this returns (the fan-out leaves
// the engine link with the last table).
void Remove(aLinkId id, StreamTable* table);
// After the engine started the link afresh (without its filter): installs the fan-out again.
void Reinstall(aLinkId id);

} // namespace StreamFanout
} // namespace Orvane
} // namespace Tavrin

#endif
