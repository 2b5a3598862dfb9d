/*
 * Updater: construction.
 */
#include "Updater.h"

#include "UpdaterDisplayInterface.h"

// A null server URL or store directory is kept as an empty string; the display is held by
// reference, so it must outlive the Updater.
Updater::Updater(const char* serverURL, const char* storeDirectory, UpdaterDisplayInterface& display)
    : m_serverURL(serverURL ? serverURL : ""), m_storeDirectory(storeDirectory ? storeDirectory : ""),
      m_display(display) {}
