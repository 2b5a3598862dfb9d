/*
 * DeviceUpdateLock: flock on the device's lock file.
 */
#include "DeviceUpdateLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "UpdaterStore.h"

namespace {

// Opens (creating) root/SERIAL/.update.lock; -1 when it cannot.
int openLockFile(const std::string& root, uint32_t serial) {
    char name[16];
    snprintf(name, sizeof name, "%08X", serial);
    std::string directory = root + "/" + name;
    mkdir(root.c_str(), 0755);
    mkdir(directory.c_str(), 0755);
    return open((directory + "/" + DEVICE_LOCK_FILENAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

} // namespace

DeviceUpdateLock::DeviceUpdateLock(const std::string& root, uint32_t serial) {
    int fd = openLockFile(root, serial);
    if (fd < 0) return;
    int locked;
    do
        locked = flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        close(fd);
        return;
    }
    m_fd = fd;
}

DeviceUpdateLock::~DeviceUpdateLock() {
    if (m_fd >= 0) close(m_fd); // closing the file releases the lock
}

bool DeviceUpdateLock::Busy(const std::string& root, uint32_t serial) {
    DeviceUpdateLock probe(root, serial);
    if (probe.Held()) return false;
    // Not taken: held by another process, or the file could not be opened.
    int fd = openLockFile(root, serial);
    if (fd < 0) return false;
    close(fd);
    return true;
}
