/*
 * LoaderLock: one update on this host at a time between LOAD and finding its
 * loader again, for devices whose USB place the host cannot name. Two such
 * loaders coming up at once could only be told apart by what they say; with
 * the lock, a second program's loader never appears while this one looks.
 * Host-wide (every user's programs take the same file), held by flock, so a
 * program that dies lets go of it.
 */
#ifndef UPDATER_LOADERLOCK_H
#define UPDATER_LOADERLOCK_H

#include <string>

class LoaderLock {
  public:
    LoaderLock() = default;
    ~LoaderLock() { Release(); }
    LoaderLock(const LoaderLock&) = delete;
    LoaderLock& operator=(const LoaderLock&) = delete;

    // Waits at most waitMs for the lock; false when another program kept it
    // that long or no lock file could be opened (Error() says which).
    bool Take(int waitMs);
    void Release();
    bool Held() const { return m_fd >= 0; }
    const std::string& Error() const { return m_error; }
    // The lock file: /run/lock, else the temporary folder.
    static std::string Path();

  private:
    int m_fd = -1;       // the locked file, -1 when not held
    std::string m_error; // why it is not held
};

#endif
