/*
 * KeyValueStore: named text values mirrored to a file of "key=value" lines.
 *
 * Reading drops white space around keys and values, skips comment lines ("#")
 * and lines shorter than three characters; the last line for a key wins.
 * Saving writes every entry sorted by key, through a temporary file that is
 * renamed over the old one, so a crash or a full disk never leaves a device's
 * history half-written. The store stamps CREATED_TIME when it creates a file
 * and UPDATED_TIME whenever it saves a change.
 */
#ifndef FIRMWARE_KEYVALUESTORE_H
#define FIRMWARE_KEYVALUESTORE_H

#include <cstdint>
#include <map>
#include <string>

#include "aError.h"

class KeyValueStore {
  public:
    static const char* const DEFAULT_FILENAME; // ".settings"
    static const char* const KEY_CREATED_TIME; // "CREATED_TIME"
    static const char* const KEY_UPDATED_TIME; // "UPDATED_TIME"

    explicit KeyValueStore(const char* path = nullptr);

    // Reads the file over the current entries; a missing file is created.
    aErr Load(const char* path);
    // Writes every entry to path (or to the file last loaded or saved).
    // Returns false, logged, when the file could not be written.
    bool Save(const char* path);

    // The value's text, or null when the key is absent.
    const char* operator[](const char* key) const;
    std::string GetString(const char* key, const char* defaultValue) const;
    // The typed getters give the default for a missing or empty value, and
    // enter a missing key with an empty value (written by the next Save).
    int GetInt(const char* key, int defaultValue);
    uint32_t GetHex(const char* key, uint32_t defaultValue);
    bool GetBOOL(const char* key, bool defaultValue);
    double GetDouble(const char* key, double defaultValue);

    // Each returns false, logged, for a key or value that would break the
    // file's line format (a newline or carriage return, or "=" in a key).
    bool Add(const char* key, int value);
    bool Add(const char* key, double value);
    bool Add(const char* key, const char* value);
    bool Add(const char* key, const std::string& value);
    bool AddHex(const char* key, uint32_t value);
    bool Add(const KeyValueStore& other);
    bool Clear();

    const std::string& FileName() const { return m_fileName; }
    bool IsModified() const { return m_modified; }
    const std::map<std::string, std::string>& Entries() const { return m_entries; }

    // The current local time as ctime gives it, without the newline.
    static std::string TimeStamp();

  private:
    // The value of key, entering it empty when missing (without marking a change).
    const std::string& Lookup(const char* key);

    std::string m_fileName;                       // path last loaded or saved, empty when none
    std::map<std::string, std::string> m_entries; // keys in byte order
    bool m_modified = false;                      // changed since the last Load or Save
    std::string m_unreadable;                     // a file that exists but could not be read: never saved over
};

#endif
