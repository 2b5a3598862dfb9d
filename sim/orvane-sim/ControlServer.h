/*
 * ControlServer: lets another process steer a running simulator over a Unix
 * socket, one command per line, one answer line each ("ok ..." or
 * "error ..."). Tests use it to unplug devices, inject USB faults and read
 * back what a module saw; a user can drive it with socat or nc -U.
 *
 *   unplug TEXT                the USB device with that serial string
 *   replug TEXT [NEWTEXT]      plug it back, under another serial string if given
 *   fail-in TEXT N             its next N bulk IN transfers fail
 *   stall-in TEXT              its next bulk IN transfer stalls
 *   out-transfers TEXT         sizes of its bulk OUT transfers: "ok 511 511 2"
 *   cleared-halts TEXT         how often the host cleared a halt: "ok N"
 *   claimed TEXT               whether a host holds its interface: "ok 1" or "ok 0"
 *   heartbeat SERIAL VALUE     the module sends a heartbeat
 *   heartbeats SERIAL          "ok ANSWERED WRONG"
 *   packets SERIAL             how many packets the module received: "ok N"
 *   path SERIAL                the pseudo-terminal of a serial or kernel module
 *   fault SERIAL NAME[:N]      an upgrade fault (see Upgrade.h), "none" clears them
 *   flash SERIAL [FILE]        what the flash holds: "ok SEGMENTS BYTES SUM" (the byte
 *                              sum in hex); with FILE, also written there as segments
 *                              (address u32 BE, length u32 BE, bytes)
 *   loader SERIAL [FILE]       the same for the loader that LOAD started
 *   firmware SERIAL            what it runs and how often it rebooted: "ok 2.11.0 99528558 1"
 *   requests SERIAL            upgrade requests by sub-command: "ok 0:1 1:40 3:2 ..."
 *   anonymous-loader SERIAL 0|1  whether its loader answers as DEADDEAD (see orvane-sim's
 *                              anonymous-loader)
 *   chipid SERIAL [0|1]        whether it reports its chip's identifier words (system option 39);
 *                              without 0 or 1, the words: "ok W0:W1:W2:W3"
 *   present SERIAL             "ok 1" when the module can be reached, "ok 0" while it is
 *                              away (after REBOOT, or a LOAD that drops it off)
 *   resources                  the simulator's own: "ok FDS RSS_KB" (open descriptors,
 *                              resident memory), to watch it over a long run
 * Every SERIAL command finds modules behind routers too.
 * Parts in their boot ROMs (by the device's serial number):
 *   rom SERIAL                 "ok lpc /dev/pts/7 rom": kind, where, and "running" once it left the ROM
 *   rom-fault SERIAL NAME      a ROM fault (see LpcIspRom.h and SdpRom.h)
 *   rom-flash SERIAL [FILE]    an LPC part's flash: "ok BYTES SUM"; with FILE, also the raw 512 KB
 *   rom-ram SERIAL ADDRESS COUNT [FILE]
 *                              an i.MX ROM's RAM as the host left it, the same way
 *   rom-reset SERIAL           a power cycle: the part waits in its ROM again (an LPC part
 *                              whose flash holds valid code starts it, unless its ISP pin is held)
 *   rom-isp-pin SERIAL 0|1     an LPC part's ISP pin let go or held
 *   rom-vanish SERIAL          the part's serial line goes for good
 */
#ifndef SIM_CONTROLSERVER_H
#define SIM_CONTROLSERVER_H

#include <atomic>
#include <string>
#include <thread>

#include "BootRoms.h"
#include "Simulator.h"

namespace sim {

// "SEGMENTS BYTES SUM" of a memory, and the memory as a segments file.
std::string DescribeSegments(const Segments& memory);
bool WriteSegments(const std::string& path, const Segments& memory);

// This process's open descriptors and resident memory in KB: "FDS RSS_KB".
std::string ProcessResources();

class ControlServer {
  public:
    // Listens on a Unix socket at path (replacing a stale one). Throws std::runtime_error.
    ControlServer(Simulator& simulator, const std::string& path);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // The boot ROM parts the rom commands reach (none: they answer an error).
    void SetBootRoms(BootRoms* roms) { m_roms = roms; }
    // One command line, answered as the socket answers it (for in-process use).
    std::string Execute(const std::string& line);

  private:
    void Serve();

    Simulator& m_simulator;     // the fleet it steers
    std::string m_path;         // the socket's path, removed at the end
    BootRoms* m_roms = nullptr; // parts in their boot ROMs, or null
    int m_listener = -1;        // the listening socket
    int m_wake[2] = {-1, -1};   // ends the server's wait
    std::thread m_thread;       // accepts and answers, one client at a time
};

} // namespace sim

#endif
