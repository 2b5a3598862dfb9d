/*
 * aMutex: plain, non-recursive named locks.
 */
#ifndef ORVANE2_AMUTEX_H
#define ORVANE2_AMUTEX_H

#include "aError.h"

#define aMUTEX_MAX_NAME 255

typedef struct aMutex aMutex;

/* NULL when the name has 256 characters or more, or the lock cannot be set up. */
aMutex* aMutex_Create(const char* name);
const char* aMutex_Identifier(const aMutex* mutex);
aErr aMutex_Lock(aMutex* mutex);
aErr aMutex_TryLock(aMutex* mutex);
aErr aMutex_Unlock(aMutex* mutex);
aErr aMutex_Destroy(aMutex** mutex);

#endif
