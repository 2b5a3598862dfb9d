/*
 * DeviceUpdateLock: one update of a device at a time, whichever program runs
 * it. The lock is an flock on root/SERIAL/.update.lock in the store: the
 * kernel releases it when its holder ends, however it ends, so a killed
 * update never leaves its device locked.
 */
#ifndef FIRMWARE_DEVICEUPDATELOCK_H
#define FIRMWARE_DEVICEUPDATELOCK_H

#include <cstdint>
#include <string>

class DeviceUpdateLock {
  public:
    // Takes the device's lock in the store at root (making its directory when
    // missing), without waiting: Held() says whether it was taken.
    DeviceUpdateLock(const std::string& root, uint32_t serial);
    ~DeviceUpdateLock();
    DeviceUpdateLock(const DeviceUpdateLock&) = delete;
    DeviceUpdateLock& operator=(const DeviceUpdateLock&) = delete;

    bool Held() const { return m_fd >= 0; }
    // Why the lock file could not be opened (an errno; ELOOP: a symbolic link
    // stands in its place), 0 when it was: not held then means another
    // process holds it.
    int OpenError() const { return m_openError; }
    const std::string& Path() const { return m_path; }
    // Whether a process holds the device's lock now (false when it cannot be
    // told), without touching the lock.
    static bool Busy(const std::string& root, uint32_t serial);

  private:
    int m_fd = -1;       // the lock file, open and locked; -1 when not held
    int m_openError = 0; // errno of a failed open, 0 when it opened
    std::string m_path;  // the lock file
};

#endif
