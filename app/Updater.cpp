/*
 * Updater: construction, and the operations this build does not carry yet.
 * Each of those refuses with one line naming its command rather than
 * pretending to succeed.
 */
#include "Updater.h"

#include "UpdaterDisplayInterface.h"

Updater::Updater(const char* serverURL, const char* storeDirectory, UpdaterDisplayInterface& display)
    : m_serverURL(serverURL ? serverURL : ""), m_storeDirectory(storeDirectory ? storeDirectory : ""),
      m_display(display) {}

bool Updater::Recover_Firmware(const std::string&, uint32_t, uint32_t, uint32_t, const std::string&, bool) {
    throw CommandUnavailable("Recovery (-U -t RECOVER) is not available yet");
}

bool Updater::Get_Fingerprint(Fingerprint&, const std::string&, uint32_t, const std::string&, uint32_t, bool) {
    throw CommandUnavailable("Fingerprint (-N) is not available yet");
}
