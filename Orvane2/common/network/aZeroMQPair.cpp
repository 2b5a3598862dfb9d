/*
 * aZeroMQPair: in-process DEALER pairs.
 */
#include "aZeroMQPair.h"

#include <atomic>
#include <initializer_list>

bool aZeroMQ_MakePair(zsock_t** bound, int* number, zsock_t** connected, bool unbounded) {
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
