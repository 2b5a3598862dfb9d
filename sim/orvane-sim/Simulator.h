/*
 * Simulator: a virtual fleet of Orvane modules on this machine.
 *
 * Each module is served on its own transport: a TCP listener on the loopback
 * interface (one host connection at a time; a second one is refused, as a
 * device held open by another program), or a packetized serial line on a
 * pseudo-terminal whose slave path the host opens. Runs in-process for unit
 * tests and inside the orvane-sim program for end-to-end tests.
 */
#ifndef SIM_SIMULATOR_H
#define SIM_SIMULATOR_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Scheduler.h"
#include "SimModule.h"
#include "UsbBus.h"

namespace sim {

class Simulator {
  public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Adds a module; its transport opens at once. Throws std::runtime_error when it cannot.
    SimModule& Add(const ModuleDescription& description);
    // Adds a module on the I2C bus of a router added before, at its module address.
    SimModule& AddRouted(size_t routerIndex, const ModuleDescription& description);
    // Answers TCP/IP discovery requests (group 232.2.2.2, port 9888) arriving on the
    // interface with this IPv4 address, for every TCP module. Only in a private
    // network namespace or on loopback-only hosts: it joins a multicast group.
    void EnableDiscovery(const std::string& interfaceAddress);

    size_t Size() const { return m_served.size(); }
    SimModule& Module(size_t index) { return *m_served[index]->module; }
    // Any module, served or behind a router, by serial number; null when none.
    SimModule* Find(uint32_t serial);
    // The TCP port of a module served over TCP, else 0.
    uint16_t TcpPort(size_t index) const { return m_served[index]->port; }
    // The virtual USB bus of the USB modules (made with the first one), or null.
    UsbBus* Usb() { return m_usb.get(); }
    // USB device nodes as plain files instead of FIFOs (see UsbBus::SetPollableNodes); before the first USB module.
    void SetUsbPlainNodes(bool plain) { m_usbPlainNodes = plain; }
    // The pseudo-terminal a serial or kernel-driver module listens on, else "".
    std::string SerialPath(size_t index) const { return m_served[index]->ptyPath; }
    // Whether a module can be reached now (false while it is away after REBOOT or LOAD).
    bool Present(size_t index) const;
    // Ends the current host connection of a TCP module (as a device that drops
    // off); nothing when no host is connected.
    void Disconnect(size_t index);
    void Stop();

  private:
    struct Served {
        std::unique_ptr<SimModule> module;
        std::atomic<int> listener{-1};     // TCP: the listening socket, -1 while the module is away
        std::atomic<int> awayMs{-1};       // TCP: drop the host and stay away this long, -1 no
        uint16_t port = 0;                 // TCP: its port
        std::atomic<int> connection{-1};   // TCP: the host's connection, or the pty master
        std::string ptyPath;               // serial: the slave's path
        int ptySlave = -1;                 // serial: kept open so the line stays up between hosts
        std::thread worker;                // accepts and reads
        int wakeRead = -1, wakeWrite = -1; // a pipe that ends the worker's wait
    };

    void ServeTcp(Served& served);
    // After a wake: when the module was asked to go away, closes its listener,
    // waits and listens again on the same port. False when stopped meanwhile.
    bool StayAwayIfAsked(Served& served);
    void DropOff(Served& served, int ms, const std::string& comeBackAs, int afterMs);
    void ServeSerial(Served& served);

    void AnswerDiscovery();

    std::unique_ptr<UsbBus> m_usb; // made with the first USB module
    bool m_usbPlainNodes = false;  // its device nodes are plain files
    std::vector<std::unique_ptr<Served>> m_served;
    std::vector<std::unique_ptr<SimModule>> m_routed; // modules behind routers
    int m_discovery = -1;                             // the discovery socket, or -1
    int m_discoveryWake[2] = {-1, -1};                // ends the responder's wait
    std::thread m_responder;                          // answers discovery requests
    std::mutex m_lock;                                // guards m_served against the responder
    std::atomic<bool> m_stopped{false};
    Scheduler m_scheduler; // drop-offs and returns of modules; stopped first
};

// COBS frame of one packet: packet bytes and CRC-8, encoded, then 0x00.
std::vector<uint8_t> FramePacket(const std::vector<uint8_t>& packetBytes);

} // namespace sim

#endif
