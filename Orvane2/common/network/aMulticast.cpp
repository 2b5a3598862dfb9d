/*
 * aMulticast: UDP multicast sockets for the answering half of the local
 * network discovery and for its requests.
 */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "discover.h"

struct aMulticast {
    int socket;             // the UDP socket
    struct addrinfo* group; // the group address and port datagrams go to
    struct addrinfo* bind;  // receiver: any local address with the port; sender: the interface, port 0
    struct addrinfo* face;  // the interface address (port 0)
    uint8_t sender;         // 1 sender, 0 receiver
};

namespace {

struct addrinfo* resolve(const char* host, const char* port, bool passive) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    struct addrinfo* result = nullptr;
    return getaddrinfo(host, port, &hints, &result) == 0 ? result : nullptr;
}

void release(aMulticast* m) {
    if (m->group) freeaddrinfo(m->group);
    if (m->bind) freeaddrinfo(m->bind);
    if (m->face) freeaddrinfo(m->face);
    if (m->socket >= 0) close(m->socket);
    delete m;
}

} // namespace

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, uint8_t sender) {
    if (interfaceAddress == 0) interfaceAddress = aDISCOVERY_LOOPBACK;
    char group[16], face[16];
    if (aDiscovery_ConvertIPv4Interface(groupAddress, group, sizeof group) == 0 ||
        aDiscovery_ConvertIPv4Interface(interfaceAddress, face, sizeof face) == 0)
        return nullptr;
    std::string portText = std::to_string(port);
    aMulticast* m = new aMulticast{-1, nullptr, nullptr, nullptr, static_cast<uint8_t>(sender ? 1 : 0)};
    m->group = resolve(group, portText.c_str(), false);
    m->bind = m->sender ? resolve(face, "0", false) : resolve(nullptr, portText.c_str(), true);
    m->face = resolve(face, "0", false);
    if (!m->group || !m->bind || !m->face) {
        release(m);
        return nullptr;
    }
    m->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    int no = 0;
    unsigned char ttl = 1, loop = 1;
    struct ip_mreq membership;
    membership.imr_multiaddr.s_addr = groupAddress;
    membership.imr_interface.s_addr = interfaceAddress;
    struct in_addr out;
    out.s_addr = interfaceAddress;
    struct timeval timeout = {1, 0};
    // No address reuse: a port another socket holds cannot be bound again.
    bool ok = m->socket >= 0 && setsockopt(m->socket, SOL_SOCKET, SO_REUSEADDR, &no, sizeof no) == 0 &&
              (m->sender || bind(m->socket, m->bind->ai_addr, m->bind->ai_addrlen) == 0) &&
              setsockopt(m->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
              setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0 &&
              setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
              setsockopt(m->socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
              setsockopt(m->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
    if (!ok) {
        release(m);
        return nullptr;
    }
    return m;
}

int aMulticast_Send(aMulticast* m, const uint8_t* data, size_t length) {
    if (!m) return -2;
    if (!m->sender) return -3;
    if (!data) return -1;
    ssize_t sent = sendto(m->socket, data, length, MSG_NOSIGNAL, m->group->ai_addr, m->group->ai_addrlen);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* m, uint8_t* buffer, size_t size) {
    return aMulticast_ReceiveFrom(m, buffer, size, nullptr);
}

int aMulticast_ReceiveFrom(aMulticast* m, uint8_t* buffer, size_t size, uint32_t* source) {
    if (!m) return -2;
    if (m->sender) return -3;
    if (!buffer) return -1;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC: the datagram's true length, so an oversized one is not taken for a fitting one.
    ssize_t got = recvfrom(m->socket, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) return -1;
    if (source) *source = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
    return static_cast<int>(got);
}

int aMulticast_Descriptor(const aMulticast* m) {
    return m ? m->socket : -1;
}

int aMulticast_Destroy(aMulticast** multicast) {
    if (!multicast || !*multicast) return -2;
    release(*multicast);
    *multicast = nullptr;
    return 0;
}
