/*
 * AtomicWrite: temporary file, flush, rename.
 */
#include "AtomicWrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

AtomicCommitHook s_hook = nullptr;

std::string temporaryName(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name[0] != '.') name = "." + name;
    return directory + name + ".XXXXXX";
}

} // namespace

void SetAtomicCommitHook(AtomicCommitHook hook) {
    s_hook = hook;
}

int AtomicWrite(const std::string& path, const std::function<bool(FILE*)>& write) {
    std::string temporary = temporaryName(path);
    int fd = mkstemp(&temporary[0]);
    if (fd < 0) return errno ? errno : EIO;
    // Keep the permissions of the file being replaced; a new one gets rw-r--r--.
    struct stat old;
    fchmod(fd, stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);

    FILE* file = fdopen(fd, "w");
    if (!file) {
        int error = errno;
        close(fd);
        unlink(temporary.c_str());
        return error ? error : EIO;
    }
    errno = 0;
    bool ok = write(file);
    ok = fflush(file) == 0 && ok;
    ok = fsync(fileno(file)) == 0 && ok;
    int error = errno;
    ok = fclose(file) == 0 && ok;
    if (!ok) {
        if (!error) error = errno ? errno : EIO;
        unlink(temporary.c_str());
        return error;
    }
    if (s_hook && !s_hook(temporary.c_str())) return EIO;
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno ? errno : EIO;
        unlink(temporary.c_str());
        return error;
    }
    return 0;
}
