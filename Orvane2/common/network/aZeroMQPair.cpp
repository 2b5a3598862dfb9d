/*
 * aZeroMQPair: in-process DEALER pairs.
 */
#include "aZeroMQPair.h"

#include <atomic>
#include <mutex>
#include <initializer_list>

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

bool aZeroMQ_MakePair(zsock_t** bound, int* number, zsock_t** connected, bool unbounded) {
    aZeroMQ_Prepare();
    static std::atomic<int> s_pairs{0};
    *number = ++s_pairs;
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (!*bound || !*connected) return false;
    if (unbounded) {
        for (zsock_t* socket : {*bound, *connected}) {
            zsock_set_sndhwm(socket, 0);
            zsock_set_rcvhwm(socket, 0);
        }
    }
    return zsock_bind(*bound, "inproc://orvane2-pair-%d", *number) == 0 &&
           zsock_connect(*connected, "inproc://orvane2-pair-%d", *number) == 0;
}
