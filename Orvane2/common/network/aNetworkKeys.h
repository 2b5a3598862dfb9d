/*
 * aNetworkKeys: the key home, where one user's network keys live. Brokers
 * and clients authenticate each other with CURVE: a broker admits only the
 * clients in its allow-list, and a client talks only to a broker whose key
 * it trusts. The key home (mode 0700, the user's own) holds:
 *
 *   broker.cert, broker.cert_secret  the broker's long-term certificate (secret part 0600)
 *   client.cert, client.cert_secret  this user's client certificate (secret part 0600)
 *   clients/                         the allow-list: admitted clients' public certificates,
 *                                    each with the metadata rights = "reader" or "trusted"
 *   known_brokers                    pinned broker keys: "SERIAL KEY" lines (serial number in
 *                                    hexadecimal, key in Z85), as ssh keeps known hosts
 *
 * Certificates are made on first use. The home is, in this order: the one
 * configured (aNetworkKeys_SetHome), $ORVANE2_KEYS, $XDG_CONFIG_HOME/orvane2,
 * $HOME/.config/orvane2. A home another user owns, or that others may write,
 * is refused.
 */
#ifndef ORVANE2_ANETWORKKEYS_H
#define ORVANE2_ANETWORKKEYS_H

#include <czmq.h>
#include <stdint.h>

#include <string>

#include "aError.h"

/* The home configured for this process (null or "": the default). */
void aNetworkKeys_SetHome(const char* path);
/* Plain mode for this process: brokers without CURVE (for old clients, with
 * a warning where a user sees it) and clients of such brokers. Off by default. */
void aNetworkKeys_SetPlain(bool plain);
bool aNetworkKeys_Plain(void);
/* The key home, made (0700) when missing; false with a reason when it cannot be used. */
bool aNetworkKeys_Home(std::string* home, std::string* reason);
/* The named certificate of the home ("broker" or "client"), made on first
 * use; null with a reason when it cannot be read or made. */
zcert_t* aNetworkKeys_Certificate(const char* name, std::string* reason);
/* The allow-list folder of the home. */
std::string aNetworkKeys_AllowList(const std::string& home);
/* Admits a client (its Z85 public key) to the home's allow-list with the
 * right asked for, as clients/NAME.cert; false with a reason. */
bool aNetworkKeys_AllowClient(const char* publicKeyZ85, bool trusted, const char* name, std::string* reason);

/* Whether a Z85 text is a CURVE public key; its 32 bytes into key. */
bool aNetworkKeys_Decode(const char* text, uint8_t key[32]);
std::string aNetworkKeys_Encode(const uint8_t key[32]);

/* What the client knows of a broker's key for a module. */
enum aBrokerTrust {
    aBrokerOwn,     // this user's own broker key
    aBrokerPinned,  // the key pinned for the module
    aBrokerUnknown, // no key pinned for the module yet: trusted on first use
    aBrokerChanged, // another key is pinned for the module: refused
};
aBrokerTrust aNetworkKeys_CheckBroker(uint32_t serialNumber, const uint8_t key[32]);
/* The broker key pinned for a module; false when none is. */
bool aNetworkKeys_Pinned(uint32_t serialNumber, uint8_t key[32]);
/* Pins a broker key for a module on first use (known_brokers); false when it cannot be written. */
bool aNetworkKeys_PinBroker(uint32_t serialNumber, const uint8_t key[32]);
/* Says loudly, once per module and key, that a broker's key changed and is refused. */
void aNetworkKeys_WarnChanged(uint32_t serialNumber, const uint8_t key[32], uint32_t address, uint32_t port);
/* Says plainly, once per broker, that it did not admit this user's client key (and how it may be). */
void aNetworkKeys_WarnNotAdmitted(const char* endpoint);

#endif
