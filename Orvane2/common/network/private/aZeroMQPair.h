/*
 * aZeroMQPair: two DEALER sockets joined to each other inside this process,
 * the way the broker and the client stream hand frames between their
 * threads. They meet on an in-process endpoint of their own: no port, no
 * kernel, no I/O thread between them.
 */
#ifndef ORVANE2_AZEROMQPAIR_H
#define ORVANE2_AZEROMQPAIR_H

#include <czmq.h>

#include <atomic>

/* Makes and joins the pair; number (for diagnostics) names its endpoint.
 * unbounded: no high-water mark on either end. False on failure (the
 * sockets made are left for the caller to destroy). */
bool aZeroMQ_MakePair(zsock_t** bound, int* number, zsock_t** connected, bool unbounded);

/* Called before any use of the messaging library (sockets, actors, beacons,
 * its interface setting): it is set up once, from one thread, and installs no
 * SIGINT or SIGTERM handler of its own, so the program's dispositions stay in
 * force (Ctrl+C ends a program that does not catch it) and no signal cuts a
 * shut-down short. */
void aZeroMQ_Prepare(void);

/* Ends an actor whose loop also ends once stopping is set, and returns only
 * once it has ended (ended is set as its last step): a signal that cuts the
 * hand-shake of zactor_destroy short must not let the caller free what the
 * actor still uses. */
void aZeroMQ_StopActor(zactor_t** actor, std::atomic<bool>& stopping, const std::atomic<bool>& ended);

#endif
