/*
 * UpdaterStore: device directories, their settings and stored images.
 */
#include "UpdaterStore.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "AtomicWrite.h"
#include "Log.h"
#include "aDirectory.h"
#include "path.h"

// Defines the settings keys and the lock file name, then works the store through directory
// listings. Small callbacks read each listed entry, split its path into base and name, and either
// stop at an exact name match or collect every visible entry. UpdaterStore checks its root once
// when it is built, and AddDevice creates root/SERIAL. FindDevice, FindLocalBuilds and HasDevice
// read the disk on each call. Each UpdaterStoreItem joins its base and name into paths for
// settings, writes and reads.
const char* const KEY_LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
const char* const KEY_LAST_DOWNLOAD_DATE = "LAST_DOWNLOAD_DATE";
const char* const KEY_LATEST_TRANSFER = "LATEST_TRANSFER";
const char* const KEY_LAST_TRANSFER_DATE = "LAST_TRANSFER_DATE";
const char* const KEY_CHIP_ID = "CHIP_ID";
const char* const DEVICE_LOCK_FILENAME = ".update.lock";

namespace {

// The search record of a single-entry search.
struct result_t {
    bool found = false;               // an entry matched
    std::string search;               // the entry name looked for
    UpdaterStoreItem* item = nullptr; // filled on a match, or null when only existence is asked
};

// Cuts at the last separator, so "a/b/c" gives base "a/b" and name "c". A path with no separator
// gives an empty base and the whole path as its name, and an item built from that is not valid.
void splitPath(const std::string& path, std::string& base, std::string& name) {
    size_t cut = path.rfind(aDIR_PATH_SEP[0]);
    base = cut == std::string::npos ? std::string() : path.substr(0, cut);
    name = cut == std::string::npos ? path : path.substr(cut + 1);
}

// An existing directory is kept as it is, and an existing non-directory throws. Otherwise the
// directory is created with mode 0700, and a creation error throws with the numeric aErr in its
// message.
void _ensure_directory(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
            return;
        }
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    }
    // The store is its user's alone: nobody else may plant or read an image there.
    aErr err = aDirectory_Ensure(path.c_str(), 0700);
    if (err != aErrNone)
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                 std::to_string(static_cast<int>(err)));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// An entry matches on its own name, exactly: a serial that happens to occur in
// the root's path, or a stray 0012AB3F.bak, is not the device.
bool _find_item(const aDirectoryListData* entry, void* reference) {
    // Returns true for an entry that does not match and false for the one that does.
    result_t* result = static_cast<result_t*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             static_cast<int>(entry->directory), static_cast<int>(entry->size), result->search.c_str());
    std::string base, name;
    splitPath(entry->path, base, name);
    // "." and ".." are rejected even if they are searched for.
    if (name == "." || name == ".." || name != result->search) return true;
    result->found = true;
    // When item is null, only found is set; FileExists uses this form.
    if (result->item)
        *result->item =
            UpdaterStoreItem(base.c_str(), name.c_str(), entry->directory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return false;
}

bool _find_items(const aDirectoryListData* entry, void* reference) {
    auto* items = static_cast<std::vector<UpdaterStoreItem>*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, static_cast<int>(entry->directory),
             static_cast<int>(entry->size));
    std::string base, name;
    splitPath(entry->path, base, name);
    // Leaves out every name that starts with ".", which covers ".", "..", the .settings file and
    // the update lock.
    if (name.empty() || name[0] == '.') return true;
    items->emplace_back(base.c_str(), name.c_str(), entry->directory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}

// A null or empty name lists nothing and reports not found. The log line says FindDevice even when
// FileExists calls this.
bool search(const std::string& directory, const char* name, UpdaterStoreItem* item) {
    result_t result;
    result.search = name ? name : "";
    result.item = item;
    if (!result.search.empty()) aDirectory_List(directory.c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found",
             result.search.c_str());
    return result.found;
}

// Nine bytes hold eight hex digits and the terminator, so 0x12AB3F becomes "0012AB3F" and a serial
// maps to one directory name.
std::string serialText(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

} // namespace

UpdaterStoreItem::UpdaterStoreItem() : m_kind(STORE_ITEM_NONE) {}

UpdaterStoreItem::UpdaterStoreItem(const char* base, const char* name, store_item_t kind)
    : m_base(base ? base : ""), m_name(name ? name : ""), m_kind(kind) {
    // The settings path is base/name/DEFAULT_FILENAME for every kind of item. The default
    // constructor loads nothing.
    m_settings.Load(BuildPath(m_base.c_str(), m_name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

aErr UpdaterStoreItem::WriteFile(const char* fileName, const uint8_t* data, size_t length) {
    // A null data pointer, a null file name or an item naming nothing is rejected before the disk
    // is touched.
    if (data == nullptr || fileName == nullptr || !IsValid()) return aErrNotFound;
    std::string path = BuildPath(m_base.c_str(), m_name.c_str(), fileName, nullptr);
    bool wrote = false;
    // The callback answers whether all length bytes went out. wrote keeps that answer so a failure
    // can be classed afterwards.
    int error = AtomicWrite(path, [&](FILE* file) {
        wrote = fwrite(data, 1, length, file) == length;
        return wrote;
    });
    if (error == 0) return aErrNone;
    // A failure after a full write (the commit step), ENOSPC or EIO maps to aErrIO. Any other
    // failure, such as a file that could not be created, maps to aErrNotFound.
    return wrote || error == ENOSPC || error == EIO ? aErrIO : aErrNotFound;
}

DezeFile UpdaterStoreItem::ReadDezeFile(const char* fileName) const {
    // A null file name adds an empty component, so the path ends in a separator.
    std::string path = BuildPath(m_base.c_str(), m_name.c_str(), fileName ? fileName : "", nullptr);
    // An item that names nothing would read from the file system root.
    if (!IsValid() || !DezeFile::VerifyFile(path.c_str())) throw std::runtime_error("Invalid deze " + path);
    return DezeFile(path.c_str());
}

bool UpdaterStoreItem::FileExists(const char* fileName) const {
    if (!IsValid()) return false;
    return search(BuildPath(m_base.c_str(), m_name.c_str(), nullptr), fileName, nullptr);
}

// A null or empty root throws before any directory is touched.
UpdaterStore::UpdaterStore(const char* root) : m_root(root ? root : "") {
    if (m_root.empty()) throw std::runtime_error("UpdaterStore: no store directory");
    _ensure_directory(m_root);
    // A store another user owns, or others may write to, could hold what they
    // planted there (an image, a link in place of a lock): refused, as ssh
    // refuses a key file others can write.
    struct stat st;
    // Checked after the directory is ensured, so a newly created root passes too. Mode 0775 is
    // refused for its group write bit, while 0755 or 0700 owned by the effective user is accepted.
    if (stat(m_root.c_str(), &st) != 0) throw std::runtime_error("UpdaterStore: cannot read " + m_root);
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        throw std::runtime_error("the store " + m_root +
                                 (st.st_uid != geteuid() ? " is owned by another user" : " is writable by others") +
                                 ": refused. Use a store of your own (-i DIRECTORY), or make this one yours and "
                                 "closed to others (chown, chmod 700)");
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) {
    return AddDevice(serialText(serial).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
    // Throws when root/name exists as a file. The returned item loads, or creates, that device's
    // settings.
    _ensure_directory(BuildPath(m_root.c_str(), name, nullptr));
    return UpdaterStoreItem(m_root.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem& item) const {
    return FindDevice(serialText(serial).c_str(), item);
}

bool UpdaterStore::HasDevice(uint32_t serial) const {
    // A folder that is missing or cannot be opened counts as no device.
    DIR* directory = opendir(BuildPath(m_root.c_str(), serialText(serial).c_str(), nullptr).c_str());
    if (!directory) return false;
    bool found = false;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        // A folder holding only .update.lock gives false, while one that also holds .settings
        // gives true.
        if (name != "." && name != ".." && name != DEVICE_LOCK_FILENAME) found = true;
    }
    closedir(directory);
    return found;
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem& item) const {
    return search(m_root, name, &item);
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const {
    UpdaterStoreItem device;
    // The device must match an exact directory name under the root. Items are only appended to,
    // and the result is true whether or not the device was found.
    if (FindDevice(serial, device))
        aDirectory_List(BuildPath(device.Base().c_str(), device.Name().c_str(), nullptr).c_str(), _find_items, &items);
    return true;
}
