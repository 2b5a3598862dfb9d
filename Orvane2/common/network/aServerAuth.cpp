/*
 * aServerAuth: one zauth actor per process, shared by its CURVE brokers. Its
 * certificate store reads the allow-list folder again whenever the folder
 * changes, so a client admitted while a broker runs is let in at its next
 * connection. It lives until the process ends: ZeroMQ lets go of the
 * handler's in-process address late, so a handler started right after
 * another ended could find it taken and leave every client unchecked.
 */
#include "aServerAuth.h"

#include <czmq.h>

#include <stdlib.h>

#include <mutex>

#include "aZeroMQSetup.h"

namespace {

std::mutex s_lock;
zactor_t* s_auth = nullptr; // the handler
std::string s_folder;       // its allow-list
int s_users = 0;            // brokers using it

// Before CZMQ's own end (registered later, so run first).
void stopAtExit() {
    std::lock_guard<std::mutex> hold(s_lock);
    zactor_destroy(&s_auth);
}

} // namespace

bool aServerAuth_Acquire(const std::string& allowList, std::string* reason) {
    aZeroMQ_Prepare();
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_auth && s_users > 0 && s_folder != allowList) {
        *reason = "this process admits clients from " + s_folder + " already";
        return false;
    }
    if (!s_auth) {
        s_auth = zactor_new(zauth, nullptr);
        if (!s_auth) {
            *reason = "cannot start the authentication handler";
            return false;
        }
        atexit(stopAtExit);
    }
    // Commands are answered once in force: no client is admitted before.
    zstr_sendx(s_auth, "CURVE", allowList.c_str(), NULL);
    zsock_wait(s_auth);
    s_folder = allowList;
    s_users++;
    return true;
}

void aServerAuth_Release(void) {
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_users > 0) s_users--;
}
