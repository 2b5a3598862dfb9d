/*
 * zBeaconInterface: the lock around CZMQ's process-wide beacon interface.
 */
#include "zBeaconInterface.h"

#include "aZeroMQSetup.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

std::mutex _interfaceLock;    // held while an interface is set and in use
std::string _backupInterface; // the interface saved by backupSetAndLock

bool acceptable(const char* text) {
    if (text == nullptr) return false;
    if (text[0] == '\0' || strcmp(text, "*") == 0) return true;
    struct in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

} // namespace

int zBeaconInterface_setAndLock(const char* interfaceText) {
    if (!acceptable(interfaceText)) return 0;
    aZeroMQ_Prepare();
    _interfaceLock.lock();
    zsys_set_interface(interfaceText);
    return 1;
}

void zBeaconInterface_unlock(void) {
    _interfaceLock.unlock();
}

int zBeaconInterface_backupSetAndLock(const char* interfaceText) {
    if (!acceptable(interfaceText)) return 0;
    aZeroMQ_Prepare();
    _interfaceLock.lock();
    if (_backupInterface.capacity() < 100) _backupInterface.reserve(100);
    _backupInterface = zsys_interface();
    zsys_set_interface(interfaceText);
    return 1;
}

void zBeaconInterface_restoreAndUnlock(void) {
    zsys_set_interface(_backupInterface.c_str());
    _interfaceLock.unlock();
}

const char* zBeaconInterface_get(void) {
    return zsys_interface();
}

const char* zBeaconInterface_getAndLock(void) {
    _interfaceLock.lock();
    return zsys_interface();
}

const char* zBeaconInterface_getBackup(void) {
    return _backupInterface.c_str();
}

const char* zBeaconInterface_getBackupAndLock(void) {
    _interfaceLock.lock();
    return _backupInterface.c_str();
}
