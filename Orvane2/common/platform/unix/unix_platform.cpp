/*
 * unix_platform: wake-ups (an eventfd) and the list of network interfaces
 * (getifaddrs).
 */
#include "aPlatform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

// The counter starts at 0. EFD_NONBLOCK lets Clear return at once when nothing was signalled; -1
// on failure.
int aWake_Create(void) {
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void aWake_Signal(int wake) {
    uint64_t one = 1;
    if (wake >= 0) {
        // Each write adds 1 to the counter; several signals before a Clear leave one readable
        // state.
        ssize_t ignored = write(wake, &one, sizeof one);
        (void)ignored;
    }
}

void aWake_Clear(int wake) {
    uint64_t count = 0;
    if (wake >= 0) {
        // One read returns the whole counter and resets it to 0, so a single Clear undoes any
        // number of Signals.
        ssize_t ignored = read(wake, &count, sizeof count);
        (void)ignored;
    }
}

void aWake_Destroy(int* wake) {
    if (wake == nullptr || *wake < 0) return;
    close(*wake);
    *wake = -1;
}

bool aPlatform_IPv4Interfaces(uint32_t* addresses, size_t capacity, size_t* count) {
    if (addresses == nullptr || count == nullptr) return false;
    *count = 0;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return false;
    // Stops once capacity is filled; an interface with several IPv4 addresses contributes one
    // entry per address.
    for (ifaddrs* at = interfaces; at && *count < capacity; at = at->ifa_next) {
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
        if (!(at->ifa_flags & IFF_UP) || (at->ifa_flags & IFF_LOOPBACK)) continue;
        uint32_t address = reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr;
        // Addresses stay in network byte order, which is why loopback is compared after htonl.
        if (address == htonl(INADDR_LOOPBACK) || address == 0) continue;
        addresses[(*count)++] = address;
    }
    freeifaddrs(interfaces);
    return true;
}
