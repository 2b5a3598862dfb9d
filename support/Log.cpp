/*
 * Log: package-filtered formatting into a fixed buffer.
 */
#include "Log.h"

#include <cstdarg>

unsigned Log::s_active = 0;
FILE* Log::s_output = nullptr;

void Log::log(unsigned package, const char* format, ...) {
    // Inactive packages return before any formatting.
    if (!IsActive(package)) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0 || s_output == nullptr) return;
    // vsnprintf returns the untruncated length, so a 3000-character line is cut to 2047 bytes,
    // leaving room for the terminator.
    size_t size = static_cast<size_t>(length) < sizeof buffer ? static_cast<size_t>(length) : sizeof buffer - 1;
    fwrite(buffer, 1, size, s_output);
}
