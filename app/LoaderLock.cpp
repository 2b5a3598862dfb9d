/*
 * LoaderLock: flock on a host-wide file.
 */
#include "LoaderLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "aTime.h"

namespace {

const char kName[] = "orvane-updater-loaders.lock";

} // namespace

std::string LoaderLock::Path() {
    struct stat info;
    if (stat("/run/lock", &info) == 0 && S_ISDIR(info.st_mode) && access("/run/lock", W_OK) == 0)
        return std::string("/run/lock/") + kName;
    return std::string("/tmp/") + kName;
}

bool LoaderLock::Take(int waitMs) {
    Release();
    std::string path = Path();
    // Anyone may take it: the file is readable by all, and a lock needs no write access.
    // Never through a symbolic link planted in a shared folder.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        m_error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    uint64_t start = aTime_GetMSTicks();
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            m_error.clear();
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error = "cannot lock " + path + ": " + strerror(errno);
            break;
        }
        if (aTime_GetMSTicks() - start >= static_cast<uint64_t>(waitMs)) {
            m_error = "another update held " + path + " for " + std::to_string(waitMs / 1000) + " s";
            break;
        }
        aTime_MSSleep(50);
    }
    close(fd);
    return false;
}

void LoaderLock::Release() {
    if (m_fd >= 0) close(m_fd); // closing the file lets go of the lock
    m_fd = -1;
}
