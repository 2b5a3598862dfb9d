/*
 * unix_mutex: aMutex over a default POSIX mutex.
 */
#include "aMutex.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

// The lock and its name share one allocation, made by Create and freed by Destroy.
struct aMutex {
    pthread_mutex_t lock;           /* default attributes: not recursive */
    char name[aMUTEX_MAX_NAME + 1]; /* empty when no name was given */
};

aMutex* aMutex_Create(const char* name) {
    // The scan stops after 256 bytes; a name of 256 characters or more is refused.
    size_t length = name ? strnlen(name, aMUTEX_MAX_NAME + 1) : 0;
    if (length > aMUTEX_MAX_NAME) return NULL;
    aMutex* mutex = static_cast<aMutex*>(malloc(sizeof(aMutex)));
    if (!mutex) return NULL;
    if (pthread_mutex_init(&mutex->lock, NULL) != 0) {
        free(mutex);
        return NULL;
    }
    // A NULL name is stored as an empty string; exactly length bytes are copied, then terminated.
    memcpy(mutex->name, name ? name : "", length);
    mutex->name[length] = '\0';
    return mutex;
}

const char* aMutex_Identifier(const aMutex* mutex) {
    return mutex ? mutex->name : NULL;
}

aErr aMutex_Lock(aMutex* mutex) {
    if (!mutex) return aErrParam;
    switch (pthread_mutex_lock(&mutex->lock)) {
    case 0:
        return aErrNone;
    case EINVAL:
        return aErrParam;
    // POSIX does not require a default mutex to report a relock by its owner, so aErrDuplicate may
    // never appear.
    case EDEADLK:
        return aErrDuplicate;
    default:
        return aErrUnknown;
    }
}

aErr aMutex_TryLock(aMutex* mutex) {
    if (!mutex) return aErrParam;
    switch (pthread_mutex_trylock(&mutex->lock)) {
    case 0:
        return aErrNone;
    // Busy whenever any thread holds the lock, the calling thread included.
    case EBUSY:
        return aErrBusy;
    case EINVAL:
        return aErrParam;
    default:
        return aErrUnknown;
    }
}

aErr aMutex_Unlock(aMutex* mutex) {
    if (!mutex) return aErrParam;
    switch (pthread_mutex_unlock(&mutex->lock)) {
    case 0:
        return aErrNone;
    case EPERM:
        return aErrPermission;
    case EINVAL:
        return aErrParam;
    default:
        return aErrUnknown;
    }
}

// The memory is freed and the handle nulled whatever pthread_mutex_destroy answers, so the
// returned code only reports.
aErr aMutex_Destroy(aMutex** mutex) {
    if (mutex == NULL || *mutex == NULL) return aErrParam;
    aErr err;
    switch (pthread_mutex_destroy(&(*mutex)->lock)) {
    case 0:
        err = aErrNone;
        break;
    case EAGAIN:
        err = aErrResource;
        break;
    case EBUSY:
        err = aErrBusy;
        break;
    case EINVAL:
        err = aErrParam;
        break;
    default:
        err = aErrUnknown;
        break;
    }
    free(*mutex);
    *mutex = NULL;
    return err;
}
