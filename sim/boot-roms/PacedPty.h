/*
 * PacedPty: a serial line on a pseudo-terminal, carried at the rate the host
 * set on its end, byte by byte in both directions, so that a simulated ROM
 * takes as long as a real one on a real line (8N1: ten bits per byte).
 *
 * Every byte the host writes reaches the receiver at its time on the line,
 * with the rate the host's end had then; what the receiver answers goes
 * back at the same pace. Closing the line (Vanish) ends the host's port, as
 * a pulled USB serial adapter does.
 */
#ifndef SIM_PACEDPTY_H
#define SIM_PACEDPTY_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class PacedPty {
  public:
    // One byte from the host at the line's rate; bytes to send back go to out.
    typedef std::function<void(uint8_t byte, uint32_t rate, std::vector<uint8_t>& out)> Receiver;
    // How long the receiver is busy after the byte it just took (erasing or
    // programming flash): its answer leaves after that, and what the host
    // sends meanwhile waits in the line until then.
    typedef std::function<uint32_t()> Busy;

    // Opens the pseudo-terminal and starts carrying. Throws std::runtime_error.
    explicit PacedPty(Receiver receiver, Busy busy = nullptr);
    ~PacedPty();
    PacedPty(const PacedPty&) = delete;
    PacedPty& operator=(const PacedPty&) = delete;

    const std::string& Path() const { return m_path; }
    // Closes the line for good: the host's port reads end of file or fails.
    void Vanish();

  private:
    void Carry();
    uint32_t HostRate() const;

    Receiver m_receiver;
    Busy m_busy; // or null: never busy
    int m_master = -1;
    int m_slave = -1; // kept open so the line stays up between hosts
    std::string m_path;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace sim

#endif
