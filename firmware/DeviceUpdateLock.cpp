/*
 * DeviceUpdateLock: flock on the device's lock file.
 */
#include "DeviceUpdateLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "UpdaterStore.h"

namespace {

// Opens (creating) root/SERIAL/.update.lock, never through a symbolic link
// (one planted there could point anywhere); -1 when it cannot.
int openLockFile(const std::string& root, uint32_t serial, std::string& path) {
    char name[16];
    snprintf(name, sizeof name, "%08X", serial);
    std::string directory = root + "/" + name;
    mkdir(root.c_str(), 0700);
    mkdir(directory.c_str(), 0700);
    path = directory + "/" + DEVICE_LOCK_FILENAME;
    return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

} // namespace

DeviceUpdateLock::DeviceUpdateLock(const std::string& root, uint32_t serial) {
    int fd = openLockFile(root, serial, m_path);
    if (fd < 0) {
        m_openError = errno ? errno : EIO;
        return;
    }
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
    // Read from the kernel's list of locks, never by taking the lock: a probe
    // that took it for a moment could turn away an update starting then.
    char name[16];
    snprintf(name, sizeof name, "%08X", serial);
    struct stat file;
    if (stat((root + "/" + name + "/" + DEVICE_LOCK_FILENAME).c_str(), &file) != 0) return false;
    FILE* locks = fopen("/proc/locks", "r");
    if (!locks) return false;
    char line[256];
    bool busy = false;
    while (!busy && fgets(line, sizeof line, locks)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the file as MAJOR:MINOR:INODE.
        char kind[16] = "";
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (sscanf(line, "%*[^:]: %15s %*s %*s %*s %x:%x:%lu", kind, &major, &minor, &inode) == 4)
            busy = strcmp(kind, "FLOCK") == 0 && major == major(file.st_dev) && minor == minor(file.st_dev) &&
                   inode == file.st_ino;
    }
    fclose(locks);
    return busy;
}
