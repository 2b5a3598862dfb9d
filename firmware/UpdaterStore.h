/*
 * UpdaterStore: the local firmware store.
 *
 * root/SERIAL/ is one device (SERIAL: "%08X"), holding its ".settings" file
 * and the images downloaded for it as BUILD.deze. The store keeps no state
 * beyond its root: every query reads the disk afresh. UpdaterStoreItem is one
 * entry (a device directory or a file in one) with its own copy of the
 * entry's settings, which the caller saves when it changed them.
 */
#ifndef FIRMWARE_UPDATERSTORE_H
#define FIRMWARE_UPDATERSTORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DezeFile.h"
#include "KeyValueStore.h"
#include "aError.h"

// Settings keys of a device.
extern const char* const KEY_LATEST_DOWNLOAD;    // file name of the last image downloaded: BUILD.deze
extern const char* const KEY_LAST_DOWNLOAD_DATE; // time stamp of that download
extern const char* const KEY_LATEST_TRANSFER;    // image last transferred: the -f path, or BUILD.deze
extern const char* const KEY_LAST_TRANSFER_DATE; // time stamp of that transfer
extern const char* const KEY_CHIP_ID;            // the chip identifier words the device reported (W0:W1:W2:W3)
// The update lock in a device's folder (DeviceUpdateLock).
extern const char* const DEVICE_LOCK_FILENAME;

enum store_item_t { STORE_ITEM_FILE = 0, STORE_ITEM_DIRECTORY = 1, STORE_ITEM_NONE = 2 };

class UpdaterStoreItem {
  public:
    UpdaterStoreItem();
    // Loads the settings from base/name/.settings (creating the file when missing).
    UpdaterStoreItem(const char* base, const char* name, store_item_t kind);

    bool IsValid() const { return !m_base.empty() && !m_name.empty(); }
    // Writes base/name/fileName whole, or not at all. aErrNotFound without data
    // or when the file cannot be created; aErrIO when writing fails.
    aErr WriteFile(const char* fileName, const uint8_t* data, size_t length);
    // Loads base/name/fileName; throws std::runtime_error ("Invalid deze " + path
    // for a file that is not a DEZE file, or an item that names nothing).
    DezeFile ReadDezeFile(const char* fileName) const;
    // Whether the item's directory holds an entry of exactly that name.
    bool FileExists(const char* fileName) const;

    const std::string& Base() const { return m_base; }
    const std::string& Name() const { return m_name; }
    store_item_t Kind() const { return m_kind; }
    KeyValueStore& Settings() { return m_settings; }
    const KeyValueStore& Settings() const { return m_settings; }

  private:
    std::string m_base;       // directory holding the entry
    std::string m_name;       // the entry's own name
    store_item_t m_kind;      // file, directory or not set
    KeyValueStore m_settings; // loaded from base/name/.settings
};

class UpdaterStore {
  public:
    // Ensures the root directory; throws std::runtime_error when it cannot.
    explicit UpdaterStore(const char* root);

    const char* BasePath() const { return m_root.c_str(); }
    // Ensures root/SERIAL (may throw like the constructor) and returns its item.
    UpdaterStoreItem AddDevice(uint32_t serial);
    UpdaterStoreItem AddDevice(const char* name);
    bool FindDevice(uint32_t serial, UpdaterStoreItem& item) const;
    // Whether the device has an entry (a folder holding only its update lock
    // is none), without making anything.
    bool HasDevice(uint32_t serial) const;
    bool FindDevice(const char* name, UpdaterStoreItem& item) const;
    // Appends the entries of the device's directory (names starting with "." left out).
    bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const;

  private:
    std::string m_root; // the store directory
};

#endif
