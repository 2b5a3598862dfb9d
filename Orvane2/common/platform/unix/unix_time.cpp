/*
 * unix_time: the millisecond tick and sleep.
 */
#include "aTime.h"

#include <sys/time.h>
#include <unistd.h>

uint64_t aTime_GetMSTicks(void) {
    struct timeval now;
    if (gettimeofday(&now, NULL) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
}

void aTime_MSSleep(uint64_t ms) {
    // usleep takes less than a second per call.
    uint64_t remaining = ms * 1000u;
    while (remaining > 0) {
        useconds_t piece = static_cast<useconds_t>(remaining > 999999u ? 999999u : remaining);
        usleep(piece);
        remaining -= piece;
    }
}
