/*
 * unix_discovery: finding TCP/IP modules with a UDP multicast request.
 *
 * The request goes to group 232.2.2.2 port 9888 through every IPv4
 * interface that is up but loopback; modules answer to the requester's port 9889. The
 * listening window closes 2 s after the last reply, and in any case 5 s
 * after the request, so hosts that keep answering cannot hold it open.
 *
 * Replies come to port 9889 of this host, and the kernel gives each one to
 * a single socket bound there: discoveries of several processes at once (a
 * production line updating many modules) would take each other's replies.
 * So a host runs one TCP/IP discovery at a time, under a lock file.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "aPlatform.h"
#include "aPlatformDiscovery.h"
#include "discoveryReply.h"

namespace {

const char* const kLockPath = "/tmp/.orvane-tcpip-discovery.lock";

// Held for one discovery. The lock is the kernel's, so it goes with a process
// that ends; a holder keeps it 5 s at most, and after 30 s of waiting the
// discovery goes on without it rather than not at all.
class HostLock {
  public:
    HostLock() {
        m_fd = open(kLockPath, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        for (int i = 0; m_fd >= 0 && i < 15000 && !m_locked; ++i) {
            m_locked = flock(m_fd, LOCK_EX | LOCK_NB) == 0;
            if (!m_locked) usleep(2000);
        }
    }
    ~HostLock() {
        if (m_locked) flock(m_fd, LOCK_UN);
        if (m_fd >= 0) close(m_fd);
    }
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

  private:
    int m_fd = -1;         // the lock file, or -1 when it cannot be opened
    bool m_locked = false; // this discovery holds it
};

int listener(uint32_t address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(aDISCOVERY_REPLY_PORT);
    local.sin_addr.s_addr = address;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendRequest(uint32_t interfaceAddress, bool useInterface) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (useInterface) {
        in_addr out;
        out.s_addr = interfaceAddress;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    }
    uint8_t request[aDISCOVERY_DATAGRAM] = {1};
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(aDISCOVERY_REQUEST_PORT);
    inet_pton(AF_INET, aDISCOVERY_GROUP, &group.sin_addr);
    bool sent = sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
                static_cast<ssize_t>(sizeof request);
    close(fd);
    return sent;
}

} // namespace

uint8_t aPlatform_EnumerateTCPIP(aDiscoveryCallback callback, void* reference, uint32_t networkInterface) {
    bool any = networkInterface == aDISCOVERY_LOOPBACK || networkInterface == 0;
    HostLock oneAtATime;
    int fd = listener(any ? htonl(INADDR_ANY) : networkInterface);
    if (fd < 0) return 0;

    bool sent = false;
    if (!any) {
        sent = sendRequest(networkInterface, true);
    } else {
        uint32_t addresses[64];
        size_t found = 0;
        if (aPlatform_IPv4Interfaces(addresses, 64, &found)) {
            for (size_t i = 0; i < found; ++i)
                sent = sendRequest(addresses[i], true) || sent;
        } else {
            sent = sendRequest(0, false);
        }
    }

    uint8_t count = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aDISCOVERY_DEADLINE_MS);
    bool more = sent;
    while (more) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        int wait = left.count() < aDISCOVERY_QUIET_MS ? static_cast<int>(left.count()) : aDISCOVERY_QUIET_MS;
        if (poll(&p, 1, wait) <= 0) break; // quiet for 2 s, or the deadline
        uint8_t reply[64];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) break;
        linkSpec spec;
        if (!aDiscovery_ParseReply(reply, static_cast<size_t>(n), from.sin_addr.s_addr, &spec)) continue;
        bool found = false;
        more = callback(&spec, &found, reference);
        if (found) count++;
    }
    close(fd);
    return count;
}
