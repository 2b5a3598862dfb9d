/*
 * AtomicWrite: replacing a file so that it holds either all of the new
 * content or, after any failure or crash, all of the old.
 *
 * The content goes to a hidden temporary file in the same directory
 * (".NAME.XXXXXX", which store listings skip), is flushed to the disk, and is
 * renamed over the target; the rename is the commit.
 */
#ifndef FIRMWARE_ATOMICWRITE_H
#define FIRMWARE_ATOMICWRITE_H

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

// A file written piece by piece that replaces its target only on Commit,
// with the same temporary file, flush and rename. Destroyed uncommitted, it
// leaves the target as it was and removes the temporary file.
class AtomicFile {
  public:
    // A file made new gets newMode (the store's files are its user's alone).
    explicit AtomicFile(const std::string& path, mode_t newMode = 0600);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The errno of the first failure so far, 0 while all is well.
    int Error() const { return m_error; }
    bool Write(const void* data, size_t length);
    FILE* File() const { return m_file; }
    // What was written so far is in the temporary file (to check it before the commit).
    bool Flush();
    const std::string& TemporaryPath() const { return m_temporary; }
    // Flush, sync, rename: 0, or the errno of what failed (the temporary file is then gone).
    int Commit();

  private:
    void Abandon();

    std::string m_path;      // the target
    std::string m_temporary; // ".NAME.XXXXXX" beside it
    FILE* m_file = nullptr;  // the temporary file, null once closed
    int m_error = 0;         // the first failure's errno
    int m_slot = -1;         // where a signal handler finds the temporary file, or -1
};

// Writes through the callback (which returns false on a failed write).
// Returns 0 on success, else the errno of what failed (EIO when unknown).
int AtomicWrite(const std::string& path, const std::function<bool(FILE*)>& write, mode_t newMode = 0600);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of writes in
// progress before the process ends as the signal would end it, so an
// interrupted command leaves the store as it was. main calls it once.
void RemoveTemporaryFilesOnSignals();

// Test seam: called with the complete temporary file just before the rename;
// returning false abandons the write there, as a crash at that moment would.
typedef bool (*AtomicCommitHook)(const char* temporaryPath);
void SetAtomicCommitHook(AtomicCommitHook hook);

#endif
