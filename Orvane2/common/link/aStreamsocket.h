/*
 * aStreamsocket: a TCP client connection as a stream.
 *
 * The socket is non-blocking with Nagle's algorithm off, so every packet goes
 * out at once. The connect waits at most aSOCKET_CONNECT_MS; a get waits for
 * a byte at most aSOCKET_GET_WAIT_MS before answering aErrNotReady, so an
 * idle reader sleeps in poll() instead of spinning; aStream_Interrupt ends
 * that wait at once. A connection the peer resets or closes reads as
 * aErrConnection, and the next get connects again.
 */
#ifndef ORVANE2_ASTREAMSOCKET_H
#define ORVANE2_ASTREAMSOCKET_H

#include <stdint.h>

#include "aStream.h"

#define aSOCKET_CONNECT_MS 5000
#define aSOCKET_GET_WAIT_MS 100
#define aSOCKET_WRITE_TRIES 10

/* address: IPv4 in network byte order; port: host byte order. */
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream);
/* What a failed connect reports: aErrConnection for EAGAIN, ECONNRESET,
 * ETIMEDOUT and ECONNREFUSED (try again later), aErrIO for anything else. */
aErr aStream_SocketConnectError(int error);

#endif
