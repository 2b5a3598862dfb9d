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
 */
#ifndef SIM_CONTROLSERVER_H
#define SIM_CONTROLSERVER_H

#include <atomic>
#include <string>
#include <thread>

#include "Simulator.h"

namespace sim {

class ControlServer {
  public:
    // Listens on a Unix socket at path (replacing a stale one). Throws std::runtime_error.
    ControlServer(Simulator& simulator, const std::string& path);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // One command line, answered as the socket answers it (for in-process use).
    std::string Execute(const std::string& line);

  private:
    void Serve();

    Simulator& m_simulator;   // the fleet it steers
    std::string m_path;       // the socket's path, removed at the end
    int m_listener = -1;      // the listening socket
    int m_wake[2] = {-1, -1}; // ends the server's wait
    std::thread m_thread;     // accepts and answers, one client at a time
};

} // namespace sim

#endif
