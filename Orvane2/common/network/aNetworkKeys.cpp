/*
 * aNetworkKeys: the key home, its certificates, the allow-list and the
 * pinned broker keys.
 */
#include "aNetworkKeys.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "aZeroMQSetup.h"

namespace {

std::mutex s_lock; // the configured home, certificate making, known_brokers
std::string s_home;
std::atomic<bool> s_plain{false};
std::set<std::pair<uint32_t, std::string>> s_warned; // changed keys already reported
std::set<std::string> s_notAdmitted;                 // brokers whose refusal was reported

std::string defaultHome() {
    if (const char* keys = getenv("ORVANE2_KEYS"); keys && *keys) return keys;
    if (const char* config = getenv("XDG_CONFIG_HOME"); config && *config) return std::string(config) + "/orvane2";
    if (const char* home = getenv("HOME"); home && *home) return std::string(home) + "/.config/orvane2";
    return "";
}

// A folder of the user's own that nobody else may write, made when missing.
bool ownFolder(const std::string& path, mode_t mode, std::string* reason) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        *reason = "cannot make " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *reason = path + " is not a folder";
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & 022)) {
        *reason = path + " belongs to another user or others may write it: its keys cannot be trusted";
        return false;
    }
    return true;
}

bool homeLocked(std::string* home, std::string* reason) {
    std::string path = s_home.empty() ? defaultHome() : s_home;
    if (path.empty()) {
        *reason = "no key home: set ORVANE2_KEYS or HOME";
        return false;
    }
    // Its parent (~/.config) is made as a user's own folder would be.
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0700);
    if (!ownFolder(path, 0700, reason)) return false;
    *home = path;
    return true;
}

std::string knownBrokersPath(const std::string& home) {
    return home + "/known_brokers";
}

// The key pinned for a module, or "".
std::string pinnedKey(const std::string& home, uint32_t serialNumber) {
    std::ifstream in(knownBrokersPath(home));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string serial, key;
        if (!(fields >> serial >> key) || serial[0] == '#') continue;
        char* end = nullptr;
        unsigned long value = strtoul(serial.c_str(), &end, 16);
        if (end && *end == '\0' && value == serialNumber) return key;
    }
    return "";
}

} // namespace

void aNetworkKeys_SetHome(const char* path) {
    std::lock_guard<std::mutex> hold(s_lock);
    s_home = path ? path : "";
}

void aNetworkKeys_SetPlain(bool plain) {
    s_plain = plain;
}

bool aNetworkKeys_Plain(void) {
    return s_plain;
}

bool aNetworkKeys_Home(std::string* home, std::string* reason) {
    std::lock_guard<std::mutex> hold(s_lock);
    return homeLocked(home, reason);
}

std::string aNetworkKeys_AllowList(const std::string& home) {
    return home + "/clients";
}

zcert_t* aNetworkKeys_Certificate(const char* name, std::string* reason) {
    aZeroMQ_Prepare();
    std::lock_guard<std::mutex> hold(s_lock);
    std::string home;
    if (!homeLocked(&home, reason)) return nullptr;
    std::string path = home + "/" + name + ".cert", secret = path + "_secret";
    struct stat st;
    if (lstat(secret.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
            *reason = secret + " must be a file of this user's that only it may read (mode 0600)";
            return nullptr;
        }
        zcert_t* cert = zcert_load(path.c_str());
        if (!cert) *reason = "cannot read the certificate " + secret;
        return cert;
    }
    zcert_t* cert = zcert_new();
    if (!cert) {
        *reason = "cannot make a certificate";
        return nullptr;
    }
    zcert_set_meta(cert, "name", "%s", name);
    mode_t old = umask(077);
    int saved = zcert_save(cert, path.c_str());
    umask(old);
    if (saved != 0 || chmod(secret.c_str(), 0600) != 0) {
        *reason = "cannot write the certificate " + path;
        zcert_destroy(&cert);
        return nullptr;
    }
    chmod(path.c_str(), 0644);
    return cert;
}

bool aNetworkKeys_AllowClient(const char* publicKeyZ85, bool trusted, const char* name, std::string* reason) {
    uint8_t key[32];
    if (!publicKeyZ85 || !aNetworkKeys_Decode(publicKeyZ85, key)) {
        *reason = "not a public key (40 characters of Z85)";
        return false;
    }
    std::string home;
    if (!aNetworkKeys_Home(&home, reason)) return false;
    std::string folder = aNetworkKeys_AllowList(home);
    if (!ownFolder(folder, 0700, reason)) return false;
    std::string base = name && *name ? name : std::string(publicKeyZ85).substr(0, 8);
    for (char& c : base)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    std::string file = folder + "/" + base + ".cert";
    aZeroMQ_Prepare();
    zcert_t* cert = zcert_new_from(key, key); // the secret part is never written
    if (!cert) {
        *reason = "cannot make the certificate";
        return false;
    }
    zcert_set_meta(cert, "rights", "%s", trusted ? "trusted" : "reader");
    bool saved = zcert_save_public(cert, file.c_str()) == 0;
    zcert_destroy(&cert);
    if (!saved) *reason = "cannot write " + file;
    return saved;
}

bool aNetworkKeys_Decode(const char* text, uint8_t key[32]) {
    if (!text || strlen(text) != 40) return false;
    return zmq_z85_decode(key, text) != nullptr;
}

std::string aNetworkKeys_Encode(const uint8_t key[32]) {
    char text[41];
    return zmq_z85_encode(text, key, 32) ? text : "";
}

aBrokerTrust aNetworkKeys_CheckBroker(uint32_t serialNumber, const uint8_t key[32]) {
    std::string reason, text = aNetworkKeys_Encode(key), home;
    struct stat st;
    bool haveOwn = aNetworkKeys_Home(&home, &reason) && stat((home + "/broker.cert_secret").c_str(), &st) == 0;
    if (zcert_t* own = haveOwn ? aNetworkKeys_Certificate("broker", &reason) : nullptr) {
        bool same = memcmp(zcert_public_key(own), key, 32) == 0;
        zcert_destroy(&own);
        if (same) return aBrokerOwn;
    }
    std::lock_guard<std::mutex> hold(s_lock);
    if (!homeLocked(&home, &reason)) return aBrokerUnknown;
    std::string pinned = pinnedKey(home, serialNumber);
    if (pinned.empty()) return aBrokerUnknown;
    return pinned == text ? aBrokerPinned : aBrokerChanged;
}

bool aNetworkKeys_Pinned(uint32_t serialNumber, uint8_t key[32]) {
    std::lock_guard<std::mutex> hold(s_lock);
    std::string home, reason;
    return homeLocked(&home, &reason) && aNetworkKeys_Decode(pinnedKey(home, serialNumber).c_str(), key);
}

bool aNetworkKeys_PinBroker(uint32_t serialNumber, const uint8_t key[32]) {
    std::lock_guard<std::mutex> hold(s_lock);
    std::string home, reason;
    if (!homeLocked(&home, &reason)) return false;
    if (!pinnedKey(home, serialNumber).empty()) return true; // pinned already: never replaced here
    std::string path = knownBrokersPath(home);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char line[80];
    int length = snprintf(line, sizeof line, "%08X %s\n", serialNumber, aNetworkKeys_Encode(key).c_str());
    bool written = write(fd, line, static_cast<size_t>(length)) == length;
    close(fd);
    return written;
}

void aNetworkKeys_WarnChanged(uint32_t serialNumber, const uint8_t key[32], uint32_t address, uint32_t port) {
    std::string text = aNetworkKeys_Encode(key), home, reason;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        if (!s_warned.insert({serialNumber, text}).second) return;
        homeLocked(&home, &reason);
    }
    char where[INET_ADDRSTRLEN] = "?";
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, where, sizeof where);
    fprintf(stderr,
            "WARNING: the broker serving module %08X at %s:%u presents the key %s, not the one pinned for it in %s. "
            "It is not used: another program may stand in its place. If the broker's key was changed on purpose, "
            "remove the module's line from that file.\n",
            serialNumber, where, port, text.c_str(), knownBrokersPath(home).c_str());
}

void aNetworkKeys_WarnNotAdmitted(const char* endpoint) {
    std::string where = endpoint ? endpoint : "?";
    if (where.compare(0, 6, "tcp://") == 0) where.erase(0, 6);
    {
        std::lock_guard<std::mutex> hold(s_lock);
        if (!s_notAdmitted.insert(where).second) return;
    }
    std::string reason;
    zcert_t* own = aNetworkKeys_Certificate("client", &reason);
    std::string key = own ? zcert_public_txt(own) : "";
    zcert_destroy(&own);
    if (key.empty())
        fprintf(stderr, "The broker at %s did not admit this client: its key is not on the broker's allow-list.\n",
                where.c_str());
    else
        fprintf(stderr,
                "The broker at %s did not admit this client: its key is not on the broker's allow-list. "
                "Its owner may admit it with: orvane-share --allow-reader '%s'\n", // Z85 has no quote mark
                where.c_str(), key.c_str());
}
