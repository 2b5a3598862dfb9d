/*
 * ImageFile: one open, one read, with the owner and mode checked on the
 * descriptor that is read.
 */
#include "ImageFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "ImageSignature.h"

bool ReadImageFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    bytes.clear();
    // O_NONBLOCK: a FIFO planted in the path must not hold the run; it is refused below.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = errno == ELOOP ? path + " is a symbolic link; name the image itself"
                               : "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    bool ok = false;
    if (fstat(fd, &info) != 0) {
        error = "cannot read " + path + ": " + strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        error = path + " is not a regular file";
    } else if (info.st_uid != geteuid() && info.st_uid != 0) {
        error = path + " belongs to another user, who could change it; copy it into a folder of your own first";
    } else if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        error = path + " may be written by other users; make it writable by its owner alone (chmod go-w) first";
    } else if (static_cast<uint64_t>(info.st_size) > kMaxImageBytes) {
        error = path + " is larger than any image";
    } else {
        ok = true;
    }
    if (ok) {
        bytes.resize(static_cast<size_t>(info.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // A file that grows while it is read is read no further: what was read is what is checked.
        if (got != bytes.size()) {
            error = "cannot read " + path + ": it changed while it was read";
            ok = false;
        }
    }
    close(fd);
    if (!ok) bytes.clear();
    return ok;
}
