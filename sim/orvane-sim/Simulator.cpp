/*
 * Simulator: TCP listeners and pseudo-terminal lines for the modules.
 */
#include "Simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "cobs.h"
#include "crc8.h"

namespace sim {

namespace {

// A host that went away must not end the process with SIGPIPE (tests run the
// simulator in their own process): sockets are written with MSG_NOSIGNAL.
bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void drainWake(int fd) {
    char bytes[64];
    ssize_t ignored = read(fd, bytes, sizeof bytes);
    (void)ignored;
}

} // namespace

std::vector<uint8_t> FramePacket(const std::vector<uint8_t>& packetBytes) {
    std::vector<uint8_t> body = packetBytes;
    body.push_back(crc8_create(body.data(), body.size()));
    std::vector<uint8_t> frame(COBS_ENCODED_MAX(body.size()) + 1);
    size_t length = cobs_encode(body.data(), body.size(), frame.data());
    frame.resize(length);
    frame.push_back(0);
    return frame;
}

Simulator::Simulator() = default;

Simulator::~Simulator() {
    Stop();
}

SimModule& Simulator::Add(const ModuleDescription& description) {
    auto served = std::make_unique<Served>();
    served->module = std::make_unique<SimModule>(description);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    served->wakeRead = pipeFds[0];
    served->wakeWrite = pipeFds[1];

    if (description.transport == Transport::Tcp) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(description.tcpPort);
        socklen_t length = sizeof address;
        // A device that refuses connections keeps its port bound but never listens.
        if (fd < 0 || inet_pton(AF_INET, description.bindAddress.c_str(), &address.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            (!description.refuseConnections && listen(fd, 4) != 0) ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd >= 0) close(fd);
            throw std::runtime_error("cannot listen for a simulated module on " + description.bindAddress);
        }
        served->listener = fd;
        served->port = ntohs(address.sin_port);
        Served* ref = served.get(); // stays where it is: the list holds pointers
        if (!description.refuseConnections) served->worker = std::thread([this, ref] { ServeTcp(*ref); });
        served->module->Upgrader().SetDropOff(
            [this, ref](int ms, const std::string& as, int afterMs) { DropOff(*ref, ms, as, afterMs); });
    } else if (description.transport == Transport::Usb) {
        if (!m_usb) {
            m_usb.reset(new UsbBus);
            m_usb->SetPollableNodes(!m_usbPlainNodes);
        }
        m_usb->Plug(*served->module, description.usb);
        Served* ref = served.get();
        served->module->Upgrader().SetDropOff(
            [this, ref](int ms, const std::string& as, int afterMs) { DropOff(*ref, ms, as, afterMs); });
    } else {
        int master = -1, slave = -1;
        char name[256] = {0};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        struct termios raw;
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        served->connection = master;
        served->ptySlave = slave;
        served->ptyPath = name;
        Served* ref = served.get();
        served->worker = std::thread([this, ref] { ServeSerial(*ref); });
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_served.push_back(std::move(served));
    return *m_served.back()->module;
}

SimModule& Simulator::AddRouted(size_t routerIndex, const ModuleDescription& description) {
    m_routed.push_back(std::make_unique<SimModule>(description));
    m_served.at(routerIndex)->module->AddRouted(m_routed.back().get());
    return *m_routed.back();
}

SimModule* Simulator::Find(uint32_t serial) {
    for (auto& served : m_served)
        if (served->module->Description().serial == serial) return served->module.get();
    for (auto& routed : m_routed)
        if (routed->Description().serial == serial) return routed.get();
    return nullptr;
}

void Simulator::DropOff(Served& served, int ms, const std::string& comeBackAs, int afterMs) {
    // Called on the thread that carries the module's packets: the work is the scheduler's.
    SimModule* module = served.module.get();
    if (module->Description().transport == Transport::Tcp) {
        Served* away = &served;
        m_scheduler.After(afterMs, [away, ms] {
            away->awayMs = ms < 0 ? 0 : ms; // a TCP module has no replug: held away is back at once
            char byte = 1;
            ssize_t ignored = write(away->wakeWrite, &byte, 1);
            (void)ignored;
        });
    } else if (module->Description().transport == Transport::Usb) {
        m_scheduler.After(afterMs, [this, module, ms, comeBackAs] {
            if (!m_usb->Unplug(*module)) return;
            std::string back = !comeBackAs.empty()                       ? comeBackAs
                               : !module->Description().rebootAs.empty() ? module->Description().rebootAs
                                                                         : m_usb->SerialText(*module, true);
            // Held away (ms < 0): back only when the control socket replugs it.
            if (ms >= 0) m_scheduler.After(ms, [this, module, back] { m_usb->Replug(*module, back); });
        });
    }
}

bool Simulator::StayAwayIfAsked(Served& served) {
    int ms = served.awayMs.exchange(-1);
    if (ms < 0) return !m_stopped;
    int fd = served.listener.exchange(-1);
    if (fd >= 0) close(fd);
    // Away: connections are refused until the listener is back. Another
    // drop-off asked for meanwhile (a reboot while the loader was away) starts
    // its own time away from when it came.
    for (;;) {
        struct pollfd wake = {served.wakeRead, POLLIN, 0};
        if (poll(&wake, 1, ms) > 0) drainWake(served.wakeRead);
        if (m_stopped) return false;
        int again = served.awayMs.exchange(-1);
        if (again < 0) break;
        ms = again;
    }
    const ModuleDescription& d = served.module->Description();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(served.port);
    inet_pton(AF_INET, d.bindAddress.c_str(), &address.sin_addr);
    for (int attempt = 0; attempt < 100 && !m_stopped; ++attempt) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0) {
            served.listener = fd;
            return true;
        }
        if (fd >= 0) close(fd);
        usleep(20000); // the port is still held: look again shortly
    }
    return false;
}

void Simulator::EnableDiscovery(const std::string& interfaceAddress) {
    if (m_discovery >= 0) return;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(9888);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq membership{};
    inet_pton(AF_INET, "232.2.2.2", &membership.imr_multiaddr);
    if (fd < 0 || inet_pton(AF_INET, interfaceAddress.c_str(), &membership.imr_interface) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
        pipe2(m_discoveryWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot answer discovery on " + interfaceAddress);
    }
    m_discovery = fd;
    m_responder = std::thread([this] { AnswerDiscovery(); });
}

void Simulator::AnswerDiscovery() {
    for (;;) {
        pollfd p[2] = {{m_discovery, POLLIN, 0}, {m_discoveryWake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents & POLLIN) return;
        if (!(p[0].revents & POLLIN)) continue;
        uint8_t request[64];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(m_discovery, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n != 16 || request[0] != 1) continue;
        from.sin_port = htons(9889); // replies go to the requester's discovery port
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& served : m_served) {
            if (served->listener < 0) continue; // serial modules, and TCP modules while away
            const ModuleDescription& d = served->module->Description();
            uint8_t reply[16] = {0};
            reply[1] = d.address;
            reply[2] = uint8_t(served->port);
            reply[3] = uint8_t(served->port >> 8);
            for (int i = 0; i < 4; ++i)
                reply[4 + i] = uint8_t(d.serial >> (8 * i));
            reply[12] = d.model;
            sendto(m_discovery, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }
}

void Simulator::ServeTcp(Served& served) {
    SimModule& module = *served.module;
    for (;;) {
        struct pollfd wait[2] = {{served.listener, POLLIN, 0}, {served.wakeRead, POLLIN, 0}};
        if (poll(wait, 2, -1) < 0 && errno != EINTR) return;
        if (wait[1].revents & POLLIN) {
            drainWake(served.wakeRead);
            if (!StayAwayIfAsked(served)) return;
            continue;
        }
        if (!(wait[0].revents & POLLIN)) continue;
        int fd = accept4(served.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        served.connection = fd;
        module.Attach([fd](const std::vector<uint8_t>& bytes) { return writeAll(fd, bytes); }, false);
        uint8_t buffer[4096];
        bool stop = false;
        for (;;) {
            struct pollfd p[3] = {{fd, POLLIN, 0}, {served.wakeRead, POLLIN, 0}, {served.listener, POLLIN, 0}};
            if (poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents & POLLIN) {
                drainWake(served.wakeRead);
                stop = m_stopped;
                break; // a stop, or a disconnect asked for by a test
            }
            // The current host first: a host that has gone makes room for the next one.
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                module.OnBytes(buffer, static_cast<size_t>(n));
            }
            if (p[2].revents & POLLIN) {
                // A second host while one is connected: the device is busy.
                int other = accept4(served.listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (other >= 0) close(other);
            }
        }
        module.Detach();
        served.connection = -1;
        close(fd);
        if (stop || !StayAwayIfAsked(served)) return;
    }
}

void Simulator::ServeSerial(Served& served) {
    SimModule& module = *served.module;
    int master = served.connection;
    const bool raw = module.Description().transport == Transport::Kernel;
    if (raw)
        module.Attach([master](const std::vector<uint8_t>& bytes) { return writeAll(master, bytes); }, false);
    else
        module.Attach(
            [master](const std::vector<uint8_t>& bytes) {
                // Whole packets are framed one by one; other bytes go as they are.
                if (bytes.size() >= 2 && bytes.size() == static_cast<size_t>(bytes[1]) + 2 && bytes[1] <= 28)
                    return writeAll(master, FramePacket(bytes));
                return writeAll(master, bytes);
            },
            true);
    std::vector<uint8_t> frame;
    uint8_t buffer[512];
    for (;;) {
        struct pollfd p[2] = {{master, POLLIN, 0}, {served.wakeRead, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) {
            drainWake(served.wakeRead);
            if (m_stopped) break;
            continue;
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            // No host has the line open: wait a little and look again.
            usleep(20000);
            continue;
        }
        if (raw) {
            module.OnBytes(buffer, static_cast<size_t>(n));
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != 0) {
                if (frame.size() < 64) frame.push_back(buffer[i]);
                continue;
            }
            if (frame.empty()) continue;
            std::vector<uint8_t> decoded(frame.size());
            size_t length = cobs_decode(frame.data(), frame.size(), decoded.data());
            frame.clear();
            // A frame is a packet and its CRC: anything else is line noise.
            if (length < 3 || length != static_cast<size_t>(decoded[1]) + 3 ||
                !crc8_check(decoded.data(), length - 1, decoded[length - 1]))
                continue;
            Packet packet;
            packet.address = decoded[0];
            packet.data.assign(decoded.begin() + 2, decoded.begin() + static_cast<long>(length - 1));
            module.OnPacket(packet);
        }
    }
    module.Detach();
}

bool Simulator::Present(size_t index) const {
    const Served& served = *m_served[index];
    if (served.module->Description().transport == Transport::Usb) return m_usb && m_usb->Plugged(*served.module);
    if (served.module->Description().transport != Transport::Tcp) return true;
    return served.listener >= 0 && served.awayMs < 0;
}

void Simulator::Disconnect(size_t index) {
    Served& served = *m_served[index];
    if (served.listener >= 0 && served.connection >= 0) {
        char byte = 1;
        ssize_t ignored = write(served.wakeWrite, &byte, 1);
        (void)ignored;
    }
}

void Simulator::Stop() {
    if (m_stopped) return;
    m_stopped = true;
    m_scheduler.Stop();
    if (m_responder.joinable()) {
        char byte = 1;
        ssize_t ignored = write(m_discoveryWake[1], &byte, 1);
        (void)ignored;
        m_responder.join();
    }
    for (int* fd : {&m_discovery, &m_discoveryWake[0], &m_discoveryWake[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    for (auto& served : m_served) {
        char byte = 1;
        ssize_t ignored = write(served->wakeWrite, &byte, 1);
        (void)ignored;
    }
    for (auto& served : m_served) {
        if (served->worker.joinable()) served->worker.join();
        int listener = served->listener.exchange(-1);
        if (listener >= 0) close(listener);
        for (int* fd : {&served->ptySlave, &served->wakeRead, &served->wakeWrite}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
        // A serial module's master stays open for its whole life; a TCP connection closed with its worker.
        if (!served->ptyPath.empty() && served->connection >= 0) close(served->connection);
        served->connection = -1;
    }
    m_usb.reset();
}

} // namespace sim
