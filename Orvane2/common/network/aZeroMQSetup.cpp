/*
 * aZeroMQSetup: the messaging library's set-up and the end of actors.
 */
#include "aZeroMQSetup.h"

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
