/*
 * unix_thread: aThread over POSIX threads.
 */
#include "aThread.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

// Holds only the thread id; allocated by Create, freed by Destroy.
struct aThread {
    pthread_t id; /* the running thread */
};

aThread* aThread_Create(aThreadRoutine routine, void* argument) {
    if (routine == NULL) return NULL;
    aThread* thread = static_cast<aThread*>(malloc(sizeof(aThread)));
    if (!thread) return NULL;
    if (pthread_create(&thread->id, NULL, routine, argument) != 0) {
        free(thread);
        return NULL;
    }
    return thread;
}

int aThread_Destroy(aThread** thread) {
    if (thread == NULL || *thread == NULL) return -1;
    // Blocks until the routine returns; the handle is freed and nulled even when the join fails.
    int err = pthread_join((*thread)->id, NULL);
    free(*thread);
    *thread = NULL;
    return err;
}

void aThread_Yield(void) {
    usleep(5);
}
