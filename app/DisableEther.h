/*
 * _disableEther: every module the flows open talks to its device directly:
 * no broker in front of the link, no fallback to another kind of link, this
 * host only. Set before the module connects.
 */
#ifndef APP_DISABLEETHER_H
#define APP_DISABLEETHER_H

#include "Module.h"

class UpdaterDisplayInterface;

namespace flow {

// "Failed to SET network configuration" on the display when the module refuses it.
aErr _disableEther(Tavrin::Orvane::Module& module, UpdaterDisplayInterface& display);

} // namespace flow

#endif
