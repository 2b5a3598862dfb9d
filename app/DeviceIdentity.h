/*
 * DeviceIdentity: the one device an update started on, followed through its
 * loader. A loader is that device when it answers under the device's own
 * serial number (anywhere), or as DEADDEAD at the device's place: the same
 * USB port (bus and port chain), the same TCP/IP address. A DEADDEAD loader
 * anywhere else is never taken; when the place cannot tell (no port chain and
 * another loader on the bus), the update stops before the firmware stage.
 */
#ifndef UPDATER_DEVICEIDENTITY_H
#define UPDATER_DEVICEIDENTITY_H

#include <stdint.h>

#include <string>

#include "Module.h"
#include "aDefs.h"

class DeviceIdentity {
  public:
    enum class Found {
        Same,      // connected, and it is the device
        NotYet,    // nothing that is the device answers (yet)
        Ambiguous, // a loader that may or may not be the device: stop
        Other,     // what answers is another device: stop
    };

    explicit DeviceIdentity(uint32_t serial);

    // Takes the connected device's place; loaders elsewhere on USB are counted
    // now, before LOAD, so one of them is never taken for the device later.
    void Remember(const Tavrin::Orvane::Module& device);
    // Connects the device again: over USB under its serial number or as DEADDEAD
    // at its place, over TCP/IP at its address; then checks who answers.
    Found Connect(Tavrin::Orvane::Module& device);
    // Asks the connected device for its serial number: the device's or DEADDEAD.
    Found Check(Tavrin::Orvane::Module& device);
    // What stopped the update, for the operator ("" when nothing did).
    const std::string& Reason() const { return m_reason; }
    bool OverUsb() const { return m_spec.type == USB; }

  private:
    Found ConnectUsb(Tavrin::Orvane::Module& device);

    uint32_t m_serial;       // the device's serial number
    linkSpec m_spec{};       // how it was reached when the update started (USB: with its place)
    std::string m_place;     // its USB place, "" when the host cannot tell
    int m_loadersBefore = 0; // DEADDEAD loaders elsewhere on USB before LOAD
    std::string m_reason;    // why the device cannot be followed, once it cannot
};

#endif
