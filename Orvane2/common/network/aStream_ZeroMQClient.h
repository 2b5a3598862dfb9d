/*
 * aStream_ZeroMQClient: a stream to a network broker. What the link engine
 * writes goes to the broker as one frame per packet; what the broker sends
 * (replies, batches of streamed packets) is handed out a byte at a time. The
 * engine's threads use the broker's socket themselves, one at a time.
 */
#ifndef ORVANE2_ASTREAM_ZEROMQCLIENT_H
#define ORVANE2_ASTREAM_ZEROMQCLIENT_H

#include <stdint.h>

#include "aStream.h"

/* address: IPv4 in network byte order. aErrParam (null out), aErrMemory,
 * aErrConnection, aErrResource; nothing is left behind on failure. A plain
 * client (no CURVE): for old brokers and brokers of this process. */
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);
/* The same for a broker that must serve the module with this serial number
 * (0: any). On every TCP connection (the socket reconnects by itself) the
 * stream first asks the broker for its module's address and serial number
 * and passes nothing on until they are right; a broker that serves another
 * module (another program now holds the port) or does not answer within 2 s
 * ends the stream with aErrConnection. */
aErr aStream_CreateClientFor(uint32_t address, uint16_t port, uint32_t serialNumber, aStream** stream);
/* The same over CURVE: the client shows the key home's client certificate and
 * talks only to the broker holding brokerKey (null: the key pinned for the
 * module). A broker key that differs from the one pinned for the module is
 * refused loudly (aErrPermission); an unknown one is pinned once the broker
 * has shown it serves the module (trust on first use). In plain mode
 * (aNetworkKeys_SetPlain) the key is not asked for. A broker of this process
 * is reached in-process. aErrPermission also when no key is known. */
aErr aStream_CreateClientWithKey(uint32_t address, uint16_t port, uint32_t serialNumber, const uint8_t* brokerKey,
                                 aStream** stream);

#endif
