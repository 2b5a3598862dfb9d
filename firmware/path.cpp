/*
 * path: BuildPath.
 */
#include "path.h"

#include <cstdarg>

#include "aDirectory.h"

// Joins components with aDIR_PATH_SEP, reading const char* arguments until a null one. A null
// first component starts empty, so BuildPath(nullptr, "a", nullptr) gives the separator followed
// by "a".
std::string BuildPath(const char* first, ...) {
    std::string path = first ? first : "";
    va_list args;
    va_start(args, first);
    for (const char* component = va_arg(args, const char*); component != nullptr;
         component = va_arg(args, const char*)) {
        path += aDIR_PATH_SEP;
        path += component;
    }
    va_end(args);
    return path;
}
