/*
 * _disableEther: direct links only.
 */
#include "DisableEther.h"

#include "UpdaterDisplayInterface.h"

namespace flow {

aErr _disableEther(Tavrin::Orvane::Module& module, UpdaterDisplayInterface& display) {
    Tavrin::Orvane::aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    aErr err = module.setConfig(config);
    if (err != aErrNone) display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
    return err;
}

} // namespace flow
