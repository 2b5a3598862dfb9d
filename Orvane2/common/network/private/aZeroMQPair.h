/*
 * aZeroMQPair: two DEALER sockets joined to each other inside this process,
 * the way the broker and the client stream hand frames between their
 * threads. They meet on an in-process endpoint of their own: no port, no
 * kernel, no I/O thread between them.
 */
#ifndef ORVANE2_AZEROMQPAIR_H
#define ORVANE2_AZEROMQPAIR_H

#include <czmq.h>

/* Makes and joins the pair; number (for diagnostics) names its endpoint.
 * unbounded: no high-water mark on either end. False on failure (the
 * sockets made are left for the caller to destroy). */
bool aZeroMQ_MakePair(zsock_t** bound, int* number, zsock_t** connected, bool unbounded);

#endif
