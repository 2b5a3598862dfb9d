/*
 * aZeroMQSetup: the messaging library's set-up and the end of actors.
 */
#include "aZeroMQSetup.h"

#include <stdio.h>

#include <atomic>
#include <mutex>

void aZeroMQ_Prepare(void) {
    static std::once_flag once;
    // Once, before any thread makes a socket: CZMQ's own set-up is not safe to
    // run from two threads at once (a broker starting while a discovery runs).
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        zsys_init();
    });
}

void aZeroMQ_StopActor(zactor_t** actor, std::atomic<bool>& stopping, const std::atomic<bool>& ended) {
    if (!actor || !*actor) return;
    stopping.store(true);
    zactor_destroy(actor);
    // The actor looks at stopping at least once a poll interval.
    while (!ended.load(std::memory_order_acquire))
        zclock_sleep(1);
}

zsock_t* aZeroMQ_Watch(zsock_t* socket, int events) {
    static std::atomic<uint32_t> s_monitors{0};
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "inproc://orvane2-monitor-%u", ++s_monitors);
    if (zmq_socket_monitor(zsock_resolve(socket), endpoint, events) != 0) return nullptr;
    zsock_t* monitor = zsock_new(ZMQ_PAIR);
    if (monitor && zsock_connect(monitor, "%s", endpoint) != 0) aZeroMQ_StopWatching(socket, &monitor);
    return monitor;
}

void aZeroMQ_StopWatching(zsock_t* socket, zsock_t** monitor) {
    if (socket && monitor && *monitor) zmq_socket_monitor(zsock_resolve(socket), nullptr, 0);
    zsock_destroy(monitor);
}
