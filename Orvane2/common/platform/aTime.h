/*
 * aTime: the library's millisecond tick and sleep.
 */
#ifndef ORVANE2_ATIME_H
#define ORVANE2_ATIME_H

#include <stdint.h>

/* Wall-clock time of day in milliseconds; follows changes of the system clock. 0 on failure. */
uint64_t aTime_GetMSTicks(void);
/* Sleeps in pieces of at most 999999 microseconds; 0 returns at once. */
void aTime_MSSleep(uint64_t ms);

#endif
