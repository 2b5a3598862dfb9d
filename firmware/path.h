/*
 * path: joining store path components.
 */
#ifndef FIRMWARE_PATH_H
#define FIRMWARE_PATH_H

#include <string>

// The first component, then "/" and each further one; the list ends with a
// null pointer. A separator is inserted every time, even where a component
// already ends or begins with one.
std::string BuildPath(const char* first, ...);

#endif
