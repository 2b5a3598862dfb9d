/*
 * UpdaterDisplayInterface: formatting of message lines.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    if (m_mute) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // A format error still reaches the sink, as an empty line.
    if (length < 0) buffer[0] = '\0';
    // Only Error goes to error_message; any other level is shown as info.
    if (level == Error)
        error_message(buffer);
    else
        info_message(buffer);
}
