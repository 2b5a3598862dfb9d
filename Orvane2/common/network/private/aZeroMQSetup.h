/*
 * aZeroMQSetup: the messaging library's set-up, once per process, and the
 * end of an actor that a signal cannot cut short.
 */
#ifndef ORVANE2_AZEROMQSETUP_H
#define ORVANE2_AZEROMQSETUP_H

#include <czmq.h>

#include <atomic>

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

/* A PAIR socket that receives the given events of socket (zmq_socket_monitor
 * over an in-process address never used before in this process: a closed
 * socket's monitor lets go of its own late); null on failure. */
zsock_t* aZeroMQ_Watch(zsock_t* socket, int events);
/* Stops the monitor before its reader goes (an event for a reader that is
 * gone holds ZeroMQ's I/O thread, and every connection with it), then
 * destroys the reader; *monitor becomes null. */
void aZeroMQ_StopWatching(zsock_t* socket, zsock_t** monitor);

#endif
