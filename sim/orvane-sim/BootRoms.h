/*
 * BootRoms: bricked parts beside the fleet, waiting in their boot ROMs.
 *
 * An LPC part is an ISP ROM on a paced pseudo-terminal. An i.MX part is a
 * serial download ROM on the virtual USB bus (a USB HID device, vendor 1FC9,
 * product 0130, with its hidraw node below it while the kernel's driver holds
 * it) or on a paced pseudo-terminal; a jump into the loader it
 * received starts the live loader: the ROM leaves the bus and a module
 * appears on it as DEADDEAD that takes firmware at once, answers system
 * option 39 with the chip's words, goes back to the ROM on a system reset,
 * and after REBOOT comes back as the device, running what it was given.
 */
#ifndef SIM_BOOTROMS_H
#define SIM_BOOTROMS_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HidrawNode.h"
#include "LpcIspRom.h"
#include "PacedPty.h"
#include "Scheduler.h"
#include "SdpRom.h"
#include "Simulator.h"

namespace sim {

struct RomDescription {
    bool imx = false;                 // an i.MX part (else LPC)
    bool usb = true;                  // i.MX: the ROM on USB HID (else its UART)
    uint32_t serial = 0;              // the device's serial number (what the server maps the words to)
    uint32_t words[4] = {0, 0, 0, 0}; // the fingerprint
    uint8_t model = 0;                // the device's model (the live loader reports it)
    bool ispPinHeld = false;          // LPC: a reset enters the ROM whatever the flash holds
    std::vector<std::string> faults;  // ROM faults set at start
};

class BootRoms {
  public:
    explicit BootRoms(Simulator& simulator);
    ~BootRoms();
    BootRoms(const BootRoms&) = delete;
    BootRoms& operator=(const BootRoms&) = delete;

    // Adds a part; returns where the host finds it ("/dev/pts/7", "/dev/hidraw0"). Throws std::runtime_error.
    std::string Add(const RomDescription& description);

    // By the device's serial number: a ROM fault; the flash of an LPC part; whether its code runs.
    bool SetFault(uint32_t serial, const std::string& fault, std::string& error);
    bool LpcFlash(uint32_t serial, std::vector<uint8_t>& flash) const;
    // The RAM of an i.MX part's ROM as the host left it (false outside RAM or for no such part).
    bool ImxRam(uint32_t serial, uint32_t address, uint32_t count, std::vector<uint8_t>& ram) const;
    // "lpc" or "imx", where it is, and whether the part left its ROM (G, or a jump).
    std::string Describe(uint32_t serial) const;
    // A power cycle: the part is in its ROM again (an i.MX live loader leaves the bus).
    bool Reset(uint32_t serial);
    // An LPC part's ISP pin, held or let go (false for no such LPC part).
    bool SetIspPin(uint32_t serial, bool held);
    // Closes an LPC part's line for good (a pulled adapter).
    bool Vanish(uint32_t serial);

  private:
    struct Part;
    Part* Find(uint32_t serial) const;
    void Jump(Part& part);
    void BackToRom(Part& part);
    void PlugUsbFace(Part& part); // an i.MX part's USB device, and its hidraw node below it

    Simulator& m_simulator;
    std::vector<std::unique_ptr<Part>> m_parts; // made at start, before any thread uses them
    mutable std::mutex m_lock;                  // the parts' comings and goings, and what is said of them
    Scheduler m_scheduler;                      // the ROM leaving and coming back, off the threads that carry bytes
};

} // namespace sim

#endif
