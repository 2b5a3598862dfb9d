/*
 * aThread: worker threads. A worker must watch a stop flag of its own:
 * aThread_Destroy waits for it to return.
 */
#ifndef ORVANE2_ATHREAD_H
#define ORVANE2_ATHREAD_H

typedef struct aThread aThread;
typedef void* (*aThreadRoutine)(void* argument);

/* Starts the routine on a new thread; its return value is discarded. NULL on failure. */
aThread* aThread_Create(aThreadRoutine routine, void* argument);
/* Joins, frees and nulls the handle; returns the join's own error number (0 on success). */
int aThread_Destroy(aThread** thread);
/* Sleeps 5 microseconds. */
void aThread_Yield(void);

#endif
