/*
 * AtomicWrite: temporary file, flush, rename.
 */
#include "AtomicWrite.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

AtomicCommitHook s_hook = nullptr;

// The temporary files of writes in progress, for the signal handler: fixed
// slots it can read without locks (a slot is claimed, filled, then marked).
const int kSlots = 8;
struct Slot {
    std::atomic<int> state{0}; // 0 free, 1 being filled or emptied, 2 holds a path
    char path[4096];
};
Slot s_slots[kSlots];

int claimSlot(const std::string& path) {
    if (path.size() >= sizeof s_slots[0].path) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (!s_slots[i].state.compare_exchange_strong(expected, 1)) continue;
        memcpy(s_slots[i].path, path.c_str(), path.size() + 1);
        s_slots[i].state = 2;
        return i;
    }
    return -1; // more writes at once than slots: this one is not cleaned up on a signal
}

void releaseSlot(int slot) {
    if (slot < 0) return;
    s_slots[slot].state = 1;
    s_slots[slot].state = 0;
}

void removeOnSignal(int signal) {
    for (Slot& slot : s_slots)
        if (slot.state.load() == 2) unlink(slot.path);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

std::string temporaryName(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name[0] != '.') name = "." + name;
    return directory + name + ".XXXXXX";
}

} // namespace

void RemoveTemporaryFilesOnSignals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = removeOnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(signal, &action, nullptr);
    }
}

void SetAtomicCommitHook(AtomicCommitHook hook) {
    s_hook = hook;
}

AtomicFile::AtomicFile(const std::string& path, mode_t newMode) : m_path(path), m_temporary(temporaryName(path)) {
    int fd = mkstemp(&m_temporary[0]);
    if (fd < 0) {
        m_error = errno ? errno : EIO;
        m_temporary.clear();
        return;
    }
    m_slot = claimSlot(m_temporary);
    // Keep the permissions of the file being replaced; a new one gets newMode.
    struct stat old;
    fchmod(fd, stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : newMode);
    m_file = fdopen(fd, "w");
    if (!m_file) {
        m_error = errno ? errno : EIO;
        close(fd);
        Abandon();
    }
}

AtomicFile::~AtomicFile() {
    Abandon();
}

void AtomicFile::Abandon() {
    if (m_file) fclose(m_file);
    m_file = nullptr;
    if (!m_temporary.empty()) unlink(m_temporary.c_str());
    m_temporary.clear();
    releaseSlot(m_slot);
    m_slot = -1;
}

bool AtomicFile::Write(const void* data, size_t length) {
    if (m_error || !m_file) return false;
    errno = 0;
    if (fwrite(data, 1, length, m_file) != length) {
        m_error = errno ? errno : EIO;
        return false;
    }
    return true;
}

bool AtomicFile::Flush() {
    if (!m_error && m_file && fflush(m_file) != 0) m_error = errno ? errno : EIO;
    return !m_error && m_file;
}

int AtomicFile::Commit() {
    if (!m_error && !m_file) m_error = EIO;
    if (!m_error) {
        errno = 0;
        bool ok = fflush(m_file) == 0;
        ok = ok && fsync(fileno(m_file)) == 0;
        if (!ok) m_error = errno ? errno : EIO;
        if (fclose(m_file) != 0 && !m_error) m_error = errno ? errno : EIO;
        m_file = nullptr;
    }
    if (!m_error && s_hook && !s_hook(m_temporary.c_str())) {
        m_temporary.clear(); // left as a crash at that moment would leave it
        releaseSlot(m_slot);
        m_slot = -1;
        m_error = EIO;
    }
    if (!m_error && rename(m_temporary.c_str(), m_path.c_str()) != 0) m_error = errno ? errno : EIO;
    if (!m_error) {
        m_temporary.clear();
        releaseSlot(m_slot);
        m_slot = -1;
    }
    if (m_error) Abandon();
    return m_error;
}

int AtomicWrite(const std::string& path, const std::function<bool(FILE*)>& write, mode_t newMode) {
    AtomicFile file(path, newMode);
    if (file.Error()) return file.Error();
    errno = 0;
    if (!write(file.File())) {
        int error = errno ? errno : EIO;
        return error; // the file goes with its object, the target stays as it was
    }
    return file.Commit();
}
