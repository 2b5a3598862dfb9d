/*
 * PacedPty: the pacing loop.
 */
#include "PacedPty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace sim {

namespace {

typedef std::chrono::steady_clock Clock;

// Any speed missing from the table is treated as 9600.
uint32_t rateOf(speed_t speed) {
    static const struct {
        speed_t speed;
        uint32_t rate;
    } kTable[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},    {B9600, 9600},
                  {B19200, 19200},   {B38400, 38400},   {B57600, 57600},  {B115200, 115200},
                  {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    for (const auto& entry : kTable)
        if (entry.speed == speed) return entry.rate;
    return 9600;
}

} // namespace

// The slave is set raw at 9600 until the host picks another rate. The wake pipe lets Vanish and
// the destructor interrupt Carry's poll, and the thread starts last, once every descriptor exists.
PacedPty::PacedPty(Receiver receiver, Busy busy) : m_receiver(std::move(receiver)), m_busy(std::move(busy)) {
    char name[256];
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) throw std::runtime_error("cannot open a pty");
    m_path = name;
    struct termios t;
    tcgetattr(m_slave, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(m_slave, TCSANOW, &t);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make a pipe");
    m_thread = std::thread([this] { Carry(); });
}

// The flag and the wake byte end the loop, and the join comes before the closes, so Carry never
// uses a closed descriptor.
PacedPty::~PacedPty() {
    m_stop = true;
    char byte = 1;
    ssize_t ignored = write(m_wake[1], &byte, 1);
    (void)ignored;
    if (m_thread.joinable()) m_thread.join();
    for (int fd : {m_master, m_slave, m_wake[0], m_wake[1]})
        if (fd >= 0) close(fd);
}

// Setting both ends to -1 keeps the destructor from closing them again; the wake pipe stays open
// until the destructor closes it.
void PacedPty::Vanish() {
    m_stop = true;
    char byte = 1;
    ssize_t ignored = write(m_wake[1], &byte, 1);
    (void)ignored;
    if (m_thread.joinable()) m_thread.join();
    // Both ends go: the host's port hangs up.
    if (m_master >= 0) close(m_master);
    if (m_slave >= 0) close(m_slave);
    m_master = m_slave = -1;
}

// The rate is whatever the host last set on its end of the pty; if it cannot be read, 9600 is
// assumed.
uint32_t PacedPty::HostRate() const {
    struct termios t;
    if (tcgetattr(m_slave, &t) != 0) return 9600;
    return rateOf(cfgetospeed(&t));
}

// Each byte takes ten bits on the line in each direction. rxClock spaces the host's bytes and
// txClock spaces the ROM's replies, so both flow at the rate's real pace; at 115200 that is one
// byte every 86805 ns.
void PacedPty::Carry() {
    struct Timed {
        Clock::time_point due;
        uint8_t byte;
        uint32_t rate;
    };
    std::deque<Timed> incoming, outgoing;
    Clock::time_point rxClock = Clock::now(), txClock = Clock::now();
    Clock::time_point busyUntil = Clock::now(); // the receiver takes nothing before
    while (!m_stop) {
        Clock::time_point now = Clock::now();
        // Bytes whose time on the line has come reach the ROM; its answers are queued.
        while (!incoming.empty() && incoming.front().due <= now && busyUntil <= now) {
            Timed in = incoming.front();
            incoming.pop_front();
            std::vector<uint8_t> out;
            m_receiver(in.byte, in.rate, out);
            // Replies start no earlier than the byte's own arrival time and the end of any earlier
            // busy period.
            Clock::time_point start = std::max(in.due, busyUntil);
            if (uint32_t busy = m_busy ? m_busy() : 0) {
                // An erase or copy delays both its own reply and every later incoming byte by the
                // busy time.
                busyUntil = now + std::chrono::milliseconds(busy);
                start = busyUntil;
            }
            std::chrono::nanoseconds byteTime(10ll * 1000000000ll / in.rate);
            for (uint8_t byte : out) {
                // txClock only moves forward, so replies to successive bytes queue one behind
                // another instead of overlapping.
                txClock = std::max(txClock, start) + byteTime;
                outgoing.push_back({txClock, byte, in.rate});
            }
        }
        std::vector<uint8_t> ready;
        while (!outgoing.empty() && outgoing.front().due <= now) {
            ready.push_back(outgoing.front().byte);
            outgoing.pop_front();
        }
        if (!ready.empty()) {
            ssize_t ignored = write(m_master, ready.data(), ready.size());
            (void)ignored;
        }
        // A wait is capped at 50 ms even when both queues are empty, and it rounds up to whole
        // milliseconds: 300 us left becomes 1 ms.
        int waitMs = 50;
        for (const auto* queue : {&incoming, &outgoing}) {
            if (queue->empty()) continue;
            // What arrives while the receiver is busy waits for it.
            Clock::time_point due = queue == &incoming ? std::max(queue->front().due, busyUntil) : queue->front().due;
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now());
            int ms = left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
            waitMs = std::min(waitMs, ms);
        }
        struct pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // Sub-millisecond waits spin briefly on the clock: a line at 115200 carries a byte every 87 us.
        int ready_count = poll(fds, 2, waitMs);
        if (ready_count > 0 && (fds[0].revents & POLLIN)) {
            uint8_t buffer[512];
            ssize_t n = read(m_master, buffer, sizeof buffer);
            // Bytes are stamped with the host's rate at the moment they are read, so bytes sent
            // after a rate change but before the ROM adopts it reach it as noise.
            uint32_t rate = HostRate();
            std::chrono::nanoseconds byteTime(10ll * 1000000000ll / rate);
            for (ssize_t i = 0; i < n; ++i) {
                // A burst read at once is spread from now at one byte time per byte, not delivered
                // all together.
                rxClock = std::max(rxClock, Clock::now()) + byteTime;
                incoming.push_back({rxClock, buffer[i], rate});
            }
        }
        // The master reports POLLHUP while no host holds the slave open; sleeping on the wake pipe
        // stops the loop from spinning, and Vanish or the destructor still ends it promptly.
        if (ready_count > 0 && (fds[0].revents & POLLHUP) && incoming.empty() && outgoing.empty()) {
            // No host holds the line: wait for one without spinning.
            poll(&fds[1], 1, 20);
        }
    }
}

} // namespace sim
