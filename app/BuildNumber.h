/*
 * toBuild: a build number from its text, as the command line, the server and
 * the store write it: an unsigned decimal that fits in 32 bits, every
 * character a digit.
 */
#ifndef APP_BUILDNUMBER_H
#define APP_BUILDNUMBER_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

inline bool toBuild(const std::string& text, uint32_t& build) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > UINT32_MAX) return false;
    build = static_cast<uint32_t>(value);
    return true;
}

#endif
