/*
 * aStreamsocket: connect, get with peek, write with retry and reconnect.
 */
#include "aStreamsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "aPlatform.h"
#include "aTime.h"

#define aSOCKET_CHECK 0xDEAD

namespace {

struct SocketRef {
    uint16_t port;               // host byte order
    struct sockaddr_in address;  // where to connect
    std::atomic<int> socket;     // descriptor, -1 when closed
    std::atomic<uint32_t> flags; // bit 0 while connected
    uint16_t check;              // 0xDEAD while valid
    std::recursive_mutex lock;   // the reader and the writer may both reconnect: the
                                 // descriptor is used and replaced under this lock
    uint8_t received[512];       // bytes taken from the socket, not yet handed out (reader only)
    size_t receivedCount;        // how many
    size_t receivedIndex;        // the next one
    int wake;                    // a wake-up that ends a waiting get
    std::atomic<uint32_t> drops; // connections lost (closed by the peer, reset, or replaced)
};

const uint32_t kConnected = 1;

bool valid(const SocketRef* ref) {
    return ref != nullptr && ref->check == aSOCKET_CHECK;
}

void closeSocket(SocketRef* ref, bool pause = true) {
    std::lock_guard<std::recursive_mutex> guard(ref->lock);
    int fd = ref->socket.exchange(-1);
    if (fd >= 0) {
        ref->flags &= ~kConnected;
        close(fd);
        if (pause) {
            // Not the stream's own end: a connection that was lost.
            ref->drops++;
            aTime_MSSleep(10); // paces reconnects
        }
    }
}

// Connects, or reconnects, with a bounded wait.
aErr sSocketStreamReset(SocketRef* ref) {
    if (!valid(ref)) return aErrInitialization;
    std::lock_guard<std::recursive_mutex> guard(ref->lock);
    closeSocket(ref);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return aErrIO;
    int result = connect(fd, reinterpret_cast<const sockaddr*>(&ref->address), sizeof ref->address);
    int error = result == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int ready = poll(&p, 1, aSOCKET_CONNECT_MS);
        socklen_t length = sizeof error;
        if (ready <= 0)
            error = ETIMEDOUT;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
    }
    if (error != 0) {
        close(fd);
        return aStream_SocketConnectError(error);
    }
    int on = 1;
    struct linger linger = {1, 0}; // a close resets the connection at once
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof linger) != 0) {
        close(fd);
        return aErrIO;
    }
    ref->socket = fd;
    ref->flags |= kConnected;
    return aErrNone;
}

} // namespace

aErr aStream_SocketConnectError(int error) {
    bool later = error == EAGAIN || error == ECONNRESET || error == ETIMEDOUT || error == ECONNREFUSED;
    return later ? aErrConnection : aErrIO;
}

namespace {

aErr sSocketGet(uint8_t* byte, aStreamRef reference) {
    SocketRef* ref = static_cast<SocketRef*>(reference);
    if (!valid(ref) || byte == nullptr) return aErrParam;
    // Bytes already received go out first: one read of the socket serves a whole packet.
    if (ref->receivedIndex < ref->receivedCount) {
        *byte = ref->received[ref->receivedIndex++];
        return aErrNone;
    }
    // A lost connection is tried again here, at the reader's pace (the link
    // waits 100 ms after every failure).
    if (!(ref->flags & kConnected) && sSocketStreamReset(ref) != aErrNone) return aErrConnection;
    struct pollfd p[2] = {{ref->socket, POLLIN, 0}, {ref->wake, POLLIN, 0}};
    if (poll(p, 2, aSOCKET_GET_WAIT_MS) == 0) return aErrNotReady;
    if (p[1].revents & POLLIN) {
        aWake_Clear(ref->wake);
        return aErrNotReady;
    }
    std::lock_guard<std::recursive_mutex> guard(ref->lock);
    int fd = ref->socket;
    if (fd < 0) return aErrConnection;
    ssize_t n = recv(fd, ref->received, sizeof ref->received, 0);
    if (n < 0) {
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return aErrNotReady;
        if (error != ECONNRESET && error != ENOTCONN && error != ETIMEDOUT) return aErrConnection;
        ref->flags &= ~kConnected;
        aErr err = sSocketStreamReset(ref);
        if (err != aErrNone) return err;
        // Connected again: look once more at what the new connection holds.
        n = recv(ref->socket, ref->received, sizeof ref->received, 0);
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? aErrNotReady : aErrConnection;
    }
    if (n == 0) {
        // The peer closed its side (a device that went away): nothing more
        // will come on this connection.
        closeSocket(ref);
        return aErrConnection;
    }
    ref->receivedCount = static_cast<size_t>(n);
    ref->receivedIndex = 1;
    *byte = ref->received[0];
    return aErrNone;
}

aErr sSocketWrite(const uint8_t* bytes, size_t count, aStreamRef reference) {
    SocketRef* ref = static_cast<SocketRef*>(reference);
    if (!valid(ref) || bytes == nullptr) return aErrParam;
    if (!(ref->flags & kConnected)) return aErrConnection;
    size_t sent = 0;
    int tries = 0;
    while (sent < count && tries < aSOCKET_WRITE_TRIES) {
        ssize_t n;
        {
            std::lock_guard<std::recursive_mutex> guard(ref->lock);
            n = ref->socket < 0 ? -1 : send(ref->socket, bytes + sent, count - sent, MSG_NOSIGNAL);
            if (ref->socket < 0) errno = ENOTCONN;
        }
        if (n > 0) {
            sent += static_cast<size_t>(n);
            if (sent < count) tries = 1;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            tries++;
        } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
            ref->flags &= ~kConnected;
            aErr err = sSocketStreamReset(ref);
            if (err != aErrNone) return err;
            tries++;
        } else {
            return aErrIO;
        }
        if (sent < count) aTime_MSSleep(60);
    }
    // Bytes still unsent after every try: the packet did not go out.
    return sent == count ? aErrNone : aErrWrite;
}

aErr sSocketPut(const uint8_t* byte, aStreamRef reference) {
    return sSocketWrite(byte, 1, reference);
}

uint32_t sSocketDrops(aStreamRef reference) {
    SocketRef* ref = static_cast<SocketRef*>(reference);
    return valid(ref) ? ref->drops.load() : 0;
}

void sSocketInterrupt(aStreamRef reference) {
    SocketRef* ref = static_cast<SocketRef*>(reference);
    if (valid(ref)) aWake_Signal(ref->wake);
}

aErr sSocketDelete(aStreamRef reference) {
    SocketRef* ref = static_cast<SocketRef*>(reference);
    if (!valid(ref)) return aErrIO;
    closeSocket(ref, false);
    aWake_Destroy(&ref->wake);
    ref->flags = 0;
    ref->check = 0;
    delete ref;
    return aErrNone;
}

} // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
    if (stream == nullptr) return aErrResource;
    *stream = nullptr;
    SocketRef* ref = new (std::nothrow) SocketRef();
    if (!ref) return aErrResource;
    ref->port = port;
    ref->address.sin_family = AF_INET;
    ref->address.sin_port = htons(port);
    ref->address.sin_addr.s_addr = address;
    ref->socket = -1;
    ref->flags = 0;
    ref->drops = 0;
    ref->receivedCount = ref->receivedIndex = 0;
    ref->wake = aWake_Create();
    ref->check = aSOCKET_CHECK;
    if (ref->wake < 0 || sSocketStreamReset(ref) != aErrNone) {
        sSocketDelete(ref);
        return aErrResource;
    }
    *stream = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, ref);
    if (!*stream) {
        sSocketDelete(ref);
        return aErrResource;
    }
    aStream_SetInterruptProc(*stream, sSocketInterrupt);
    aStream_SetDropsProc(*stream, sSocketDrops);
    aStream_SetByteStream(*stream);
    return aErrNone;
}
