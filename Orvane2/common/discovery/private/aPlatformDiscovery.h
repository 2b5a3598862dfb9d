/*
 * aPlatformDiscovery: what a platform's discovery supplies to the portable
 * dispatch in discover.cpp. Private to discovery; the Linux layer lives in
 * unix/.
 */
#ifndef ORVANE2_APLATFORMDISCOVERY_H
#define ORVANE2_APLATFORMDISCOVERY_H

#include <stdint.h>

#include "discover.h"

/* The modules one transport reaches (see aDiscovery_EnumerateModules). */
uint8_t aPlatform_EnumerateUSB(aDiscoveryCallback callback, void* reference);
uint8_t aPlatform_EnumerateTCPIP(aDiscoveryCallback callback, void* reference, uint32_t networkInterface);

#endif
