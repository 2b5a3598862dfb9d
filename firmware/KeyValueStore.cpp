/*
 * KeyValueStore: reading and writing settings files.
 */
#include "KeyValueStore.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "AtomicWrite.h"
#include "Log.h"
#include "aFile.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

const char* const kWhite = " \t\r\n\v\f";

std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(kWhite);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(kWhite);
    return text.substr(first, last - first + 1);
}

bool breaksLine(const char* text) {
    return strpbrk(text, "\r\n") != nullptr;
}

// The reader's buffer: a line longer than this (its newline counted) is skipped.
const size_t kLineBuffer = 2048;

// Whether the entry's saved line ("key=value\n", a blank before a "#" key)
// is short enough to be read back; an entry that is not would be lost.
bool readsBack(const std::string& key, const std::string& value) {
    size_t line = (key[0] == '#' ? 1 : 0) + key.size() + 1 + value.size() + 1;
    return line < kLineBuffer;
}

} // namespace

KeyValueStore::KeyValueStore(const char* path) {
    if (path) Load(path);
}

std::string KeyValueStore::TimeStamp() {
    time_t now = time(nullptr);
    char text[64];
    if (ctime_r(&now, text) == nullptr) return std::string();
    std::string stamp = text;
    if (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
    return stamp;
}

aErr KeyValueStore::Load(const char* path) {
    if (path == nullptr) return aErrParam;
    errno = 0;
    aFile* file = aFile_Open(path, aFileModeReadOnly);
    if (!file) {
        int error = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, error);
        if (error != ENOENT) {
            // It is there but cannot be read: leave it alone rather than replace a history.
            m_unreadable = path;
            m_fileName = path;
            m_modified = false;
            return aErrIO;
        }
        Add(KEY_CREATED_TIME, TimeStamp());
        Save(path);
        m_fileName = path;
        m_modified = false;
        return aErrNone;
    }
    m_fileName = path;
    m_modified = false;

    char buffer[kLineBuffer];
    size_t length = 0;
    bool skipping = false; // inside a line too long for the buffer
    for (;;) {
        aErr err = aFile_ReadLine(file, buffer, sizeof buffer, &length);
        if (err == aErrOverrun) {
            // Drop the whole over-long line and carry on with the next one.
            skipping = true;
            continue;
        }
        if (err != aErrNone) break;
        if (skipping) {
            // A chunk that starts with a NUL reads as length 0: nothing to index,
            // and no way to tell where it ended, so the skip ends with it.
            skipping = length > 0 && buffer[length - 1] != '\n';
            continue;
        }
        if (length < 3 || buffer[0] == '#') continue;
        std::string line(buffer, length);
        size_t equals = line.find('=');
        std::string key = trim(line.substr(0, equals));
        std::string value = equals == std::string::npos ? std::string() : trim(line.substr(equals + 1));
        // A line without "=" is saved with one: keep only what a save can give back.
        if (key.empty() || !readsBack(key, value)) continue;
        m_entries[key] = value;
    }
    return aFile_Close(&file);
}

bool KeyValueStore::Save(const char* path) {
    if (path) {
        m_fileName = path;
    } else if (m_fileName.empty()) {
        m_fileName = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 m_fileName.c_str());
    }
    if (!m_unreadable.empty() && m_unreadable == m_fileName) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 m_fileName.c_str(), EACCES);
        return false;
    }
    if (m_modified) Add(KEY_UPDATED_TIME, TimeStamp());
    int error = AtomicWrite(m_fileName, [this](FILE* file) {
        for (const auto& entry : m_entries)
            // A key that starts with "#" would read back as a comment: a blank before it keeps it.
            if (fprintf(file, "%s%s=%s\n", entry.first[0] == '#' ? " " : "", entry.first.c_str(),
                        entry.second.c_str()) < 0)
                return false;
        return true;
    });
    if (error) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 m_fileName.c_str(), error);
        return false;
    }
    m_modified = false;
    return true;
}

const char* KeyValueStore::operator[](const char* key) const {
    auto found = m_entries.find(key ? key : "");
    return found == m_entries.end() ? nullptr : found->second.c_str();
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const {
    const char* value = (*this)[key];
    if (value) return value;
    return defaultValue ? defaultValue : "";
}

const std::string& KeyValueStore::Lookup(const char* key) {
    return m_entries[key ? key : ""];
}

int KeyValueStore::GetInt(const char* key, int defaultValue) {
    const std::string& value = Lookup(key);
    if (value.empty()) return defaultValue;
    errno = 0;
    long number = strtol(value.c_str(), nullptr, 10);
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX) return defaultValue;
    return static_cast<int>(number);
}

uint32_t KeyValueStore::GetHex(const char* key, uint32_t defaultValue) {
    const std::string& value = Lookup(key);
    if (value.empty()) return defaultValue;
    errno = 0;
    unsigned long long number = strtoull(value.c_str(), nullptr, 16);
    if (errno == ERANGE || number > UINT32_MAX) return defaultValue;
    return static_cast<uint32_t>(number);
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue) {
    const std::string& value = Lookup(key);
    if (value.empty()) return defaultValue;
    return strtol(value.c_str(), nullptr, 10) != 0;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue) {
    const std::string& value = Lookup(key);
    if (value.empty()) return defaultValue;
    return atof(value.c_str());
}

bool KeyValueStore::Add(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return false;
    if (breaksLine(key) || breaksLine(value) || strchr(key, '=') || !*key || !readsBack(key, value)) {
        Log::log(DEBUG_Attributes, "Attibutes: refusing a key or value that would break the file: [%.64s]\n", key);
        return false;
    }
    std::string& current = m_entries[key];
    if (current != value) m_modified = true;
    current = value;
    return true;
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
    return Add(key, value.c_str());
}

bool KeyValueStore::Add(const char* key, int value) {
    return Add(key, std::to_string(value));
}

bool KeyValueStore::Add(const char* key, double value) {
    char text[512];
    snprintf(text, sizeof text, "%f", value);
    return Add(key, text);
}

bool KeyValueStore::AddHex(const char* key, uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return Add(key, text);
}

bool KeyValueStore::Add(const KeyValueStore& other) {
    if (other.m_entries.empty()) return true;
    for (const auto& entry : other.m_entries)
        m_entries[entry.first] = entry.second;
    m_modified = true;
    return true;
}

bool KeyValueStore::Clear() {
    m_entries.clear();
    m_modified = true;
    return true;
}
