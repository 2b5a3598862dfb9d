/*
 * DeviceIdentity: the one device an update started on, followed through its
 * loader. A loader may answer under the device's own serial number or, when
 * it does not know it, as DEADDEAD; a DEADDEAD loader is the device only when
 * something ties it to it: the chip's identifier words (system option 39)
 * read from the device before LOAD and read again from the loader, or the
 * device's USB place (bus and port chain) recorded before LOAD. An address on
 * the network is no such tie: another unit may come up there. A loader that
 * nothing ties is never written; the operator is told why and how to go on.
 */
#ifndef UPDATER_DEVICEIDENTITY_H
#define UPDATER_DEVICEIDENTITY_H

#include <stdint.h>

#include <string>

#include "Module.h"
#include "aDefs.h"

// The chip's identifier words (system option 39, sub-index j into word 3 - j);
// false when the device does not report them.
bool ReadChipId(Tavrin::Orvane::Module& device, uint32_t words[4]);
// "W0:W1:W2:W3" in hex, as the store keeps them, and back.
std::string ChipIdText(const uint32_t words[4]);
bool ParseChipId(const std::string& text, uint32_t words[4]);

class DeviceIdentity {
  public:
    enum class Found {
        Same,   // connected, and it is the device
        NotYet, // nothing that is the device answers (yet)
        Other,  // what answers at the device's place is another unit: stop
    };

    explicit DeviceIdentity(uint32_t serial);

    // Takes the connected device's place and chip identifier words before LOAD.
    void Remember(Tavrin::Orvane::Module& device);
    // Chip words known from an earlier run (the store), for a device not yet connected.
    void KnowChipId(const uint32_t words[4]);
    bool HasChipId() const { return m_haveWords; }
    const uint32_t* ChipId() const { return m_words; }
    // Whether the device's USB place is unknown, so loaders cannot be told apart by it.
    bool Unplaced() const { return m_spec.type == USB && m_place.empty(); }

    // Connects the device again: over USB under its serial number or as a
    // DEADDEAD loader tied to it, over TCP/IP at its address; checks who answers.
    Found Connect(Tavrin::Orvane::Module& device);
    // A device found under its serial number (its discovery reply, its USB
    // string) whose loader answers as DEADDEAD: Same only when its chip
    // identifier is the one recorded for the device; else Other, with Reason.
    Found Confirm(Tavrin::Orvane::Module& device);
    // Looks for the device among the units waiting in their loaders on USB
    // (an earlier update stopped after LOAD): one that the tie above names.
    Found FindParked(Tavrin::Orvane::Module& device);
    // What stopped the update, for the operator ("" when nothing did): also a
    // DEADDEAD loader seen that nothing tied to the device, once nothing else is found.
    const std::string& Reason() const;
    bool OverUsb() const { return m_spec.type == USB || m_spec.type == INVALID; }

  private:
    enum class Verdict { Same, Untied, Other, Silent };
    // Who the connected unit is: the device, a DEADDEAD loader nothing ties to
    // it, another unit, or no answer yet. atPlace: it sits at the device's USB place.
    Verdict Judge(Tavrin::Orvane::Module& device, bool atPlace);
    // Tries each USB candidate in turn; the first that is the device stays connected.
    Found ConnectUsb(Tavrin::Orvane::Module& device, bool anyPlace);
    void Untied(const char* where);

    uint32_t m_serial;   // the device's serial number
    linkSpec m_spec{};   // how it was reached when the update started (USB: with its place)
    std::string m_place; // its USB place, "" when the host cannot tell
    bool m_haveWords = false;
    uint32_t m_words[4] = {}; // its chip identifier words, when it reports them
    std::string m_reason;     // why the device cannot be followed, once it cannot
    std::string m_untied;     // why a DEADDEAD loader seen was not taken (reported if nothing else is found)
};

#endif
