/*
 * Link::impl: the state record behind a Link, shared by the files that
 * implement Link's services (connection, UEIs, streaming, storage).
 */
#ifndef ORVANE2_LINKIMPL_H
#define ORVANE2_LINKIMPL_H

#include <memory>
#include <mutex>
#include <string>

#include "Link.h"
#include "StreamTable.h"

namespace Tavrin {
namespace Orvane {

class PacketLogWriter;

struct Link::impl {
    Link* owner;                             // the Link
    aLinkId linkId = 0;                      // engine link, 0 while not connected
    std::unique_ptr<PacketLogWriter> logger; // packet log writer, or null
    aEtherConfig config;                     // networking
    StreamTable streams;                     // streamed values, callbacks and their worker
    bool streamFilter = false;               // the stream table is on its engine link's fan-out
    aLinkId streamLinkId = 0;                //   that engine link
    std::mutex filterLock;                   // one change of streamFilter at a time
    std::string name;                        // given at construction
    std::unique_ptr<linkSpec> specifier;     // what to connect to, or null
    ~impl();
};

} // namespace Orvane
} // namespace Tavrin

#endif
