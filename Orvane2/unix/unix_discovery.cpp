/*
 * unix_discovery: finding TCP/IP modules with a UDP multicast request.
 *
 * The request goes to group 232.2.2.2 port 9888 through every IPv4
 * interface that is up but loopback; modules answer to the requester's port 9889. The
 * listening window closes 2 s after the last reply, and in any case 5 s
 * after the request, so hosts that keep answering cannot hold it open.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "aPlatform.h"
#include "discoveryReply.h"

namespace {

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
