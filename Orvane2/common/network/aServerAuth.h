/*
 * aServerAuth: the process's ZAP handler, which admits a CURVE client to a
 * broker only when its public key is in the allow-list folder (CZMQ's zauth
 * over a certificate store, which reloads the folder when it changes). A
 * process has one: every broker in it shares it, and its allow-list.
 */
#ifndef ORVANE2_ASERVERAUTH_H
#define ORVANE2_ASERVERAUTH_H

#include <string>

/* Starts the handler (or takes one more use of it); false with a reason when
 * it cannot, or runs over another folder. */
bool aServerAuth_Acquire(const std::string& allowList, std::string* reason);
/* The last use stops it. */
void aServerAuth_Release(void);

#endif
