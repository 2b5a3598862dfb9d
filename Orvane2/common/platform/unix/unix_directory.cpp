/*
 * unix_directory: directory creation, listing and removal, path joining, and the
 * home and executable paths.
 */
#include "aDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Only the first character is used, through separator(), by Ensure and BuildPath.
const char* aDIR_PATH_SEP = "/";

static char separator() {
    return aDIR_PATH_SEP[0];
}

// Tries start positions from textLength - patternLength down to 0, so the first match found is the
// last in text. For example, "a/b/b" with "b" checks index 4 first and returns text + 4.
const char* backwards_memcmp(const char* text, const char* pattern) {
    if (text == NULL || pattern == NULL) return NULL;
    size_t textLength = strlen(text);
    size_t patternLength = strlen(pattern);
    if (patternLength == 0) return text;
    // Guarantees textLength - patternLength cannot wrap below zero in the loop start.
    if (patternLength > textLength) return NULL;
    // The post-decrement test lets position 0 be tried without the unsigned counter wrapping.
    for (size_t at = textLength - patternLength + 1; at-- > 0;)
        if (memcmp(text + at, pattern, patternLength) == 0) return text + at;
    return NULL;
}

bool aDirectory_Exists(const char* path) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as a directory.
    return path != NULL && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static bool makeDirectory(const char* path, uint16_t mode) {
    // An entry that already exists counts as success, so two callers creating the same path both
    // succeed.
    return mkdir(path, mode) == 0 || errno == EEXIST;
}

aErr aDirectory_Ensure(const char* path, uint16_t mode) {
    if (path == NULL || path[0] == '\0') return aErrParam;
    if (aDirectory_Exists(path)) return aErrNone;
    std::string copy(path);
    const char sep = separator();

    // Find the deepest ancestor that exists (the empty prefix before a leading
    // separator does not count); creation starts just after it.
    size_t start = 0;
    // Walks separators from the right. For "/a/b/c" with only "/a" present, pos 4 ("/a/b") fails
    // and pos 2 ("/a") exists, so start is 3. The pos > 0 test stops before the leading separator.
    for (size_t pos = copy.rfind(sep); pos != std::string::npos && pos > 0; pos = copy.rfind(sep, pos - 1)) {
        if (aDirectory_Exists(copy.substr(0, pos).c_str())) {
            start = pos + 1;
            break;
        }
    }
    // Writable view of the copy: each separator is briefly replaced by a terminator to form one
    // prefix.
    char* text = &copy[0];

    aErr result = aErrNone;
    for (size_t i = start; i < copy.size(); ++i) {
        // Skips ordinary characters, a leading separator and repeated separators ("a//b"), so no
        // empty prefix reaches mkdir.
        if (text[i] != sep || i == 0 || text[i - 1] == sep) continue;
        text[i] = '\0';
        bool ok = aDirectory_Exists(text) || makeDirectory(text, mode);
        // Restores the separator so the next, longer prefix includes this component.
        text[i] = sep;
        if (!ok) {
            // Every creation failure is reported as aErrPermission, whatever the errno was.
            result = aErrPermission;
            break;
        }
    }
    // The loop only makes prefixes that end before a separator, so the full path itself is created
    // here.
    if (!aDirectory_Exists(path) && !makeDirectory(path, mode)) return aErrPermission;
    return result;
}

// Only entries whose join or stat fails are skipped, so "." and ".." reach the callback. stat
// follows links, so size and flag describe the target. aErrNone is returned even when the callback
// stops early.
aErr aDirectory_List(const char* directory, aDirectoryListCallback callback, void* reference) {
    if (directory == NULL || callback == NULL) return aErrParam;
    DIR* dir = opendir(directory);
    if (!dir) return aErrNotFound;
    // One buffer is reused for every entry, which is why data.path is valid only during its
    // callback.
    char path[aDIRECTORY_MAX_ENTRY_PATH];
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        // A path that did not fit would name another file: skip the entry.
        if (aDirectory_JoinPath(path, sizeof path, directory, entry->d_name) != aErrNone) continue;
        struct stat st;
        if (stat(path, &st) != 0) continue;
        aDirectoryListData data = {path, static_cast<uint32_t>(st.st_size), S_ISDIR(st.st_mode) ? 1u : 0u};
        if (!callback(&data, reference)) break;
    }
    closedir(dir);
    return aErrNone;
}

aErr aDirectory_Delete(const char* path) {
    if (path == NULL) return aErrParam;
    // Any rmdir failure, including a directory that is not empty, becomes aErrUnknown.
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

// Depth first: subdirectories are emptied and removed by recursion before their parent's final
// rmdir.
aErr aDirectory_DeleteTree(const char* path) {
    if (path == NULL) return aErrParam;
    DIR* dir = opendir(path);
    if (!dir) return aErrNotFound;
    aErr result = aErrNone;
    char entryPath[aDIRECTORY_MAX_ENTRY_PATH];
    struct dirent* entry;
    while (result == aErrNone && (entry = readdir(dir)) != NULL) {
        // Skipping these keeps the recursion from climbing to the parent or re-entering the same
        // directory.
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (aDirectory_JoinPath(entryPath, sizeof entryPath, path, entry->d_name) != aErrNone) {
            result = aErrFileNameLength;
            break;
        }
        // lstat: a link to a directory is removed as a link, never followed out of the tree.
        struct stat st;
        // An entry that vanished between readdir and lstat is passed over.
        if (lstat(entryPath, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            result = aDirectory_DeleteTree(entryPath);
        } else if (unlink(entryPath) != 0) {
            perror("aDirectory_DeleteTree");
            printf("---error unlink-ing file [%s]\n", entryPath);
            result = aErrUnknown;
        }
    }
    closedir(dir);
    return aDirectory_Delete(path);
}

aErr aDirectory_CWD(char* buffer, size_t size) {
    if (buffer == NULL || size == 0) return aErrParam;
    // Every getcwd failure, a too-small buffer included, becomes aErrParam.
    return getcwd(buffer, size) ? aErrNone : aErrParam;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size) {
    if (buffer == NULL || size == 0) return aErrParam;
    // readlink writes no terminator; reading at most size - 1 bytes leaves room for one. A longer
    // path comes back cut to that length.
    ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
    if (length < 0) {
        buffer[0] = '\0';
        return aErrRead;
    }
    buffer[length] = '\0';
    return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size) {
    if (buffer == NULL || size == 0) return aErrParam;
    buffer[0] = '\0';
    const char* home = NULL;
    struct passwd* entry = getpwuid(getuid());
    // The password database comes first; HOME is read only when the real user id has no entry.
    if (entry)
        home = entry->pw_dir;
    else
        home = getenv("HOME");
    // An empty home would put the store at the file system root.
    if (home == NULL || home[0] == '\0') return aErrNotFound;
    size_t length = strlen(home);
    // The terminator needs a byte too: "/home/x" (7 characters) needs a size of at least 8.
    if (length >= size) return aErrOverrun;
    memcpy(buffer, home, length + 1);
    return aErrNone;
}

aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second) {
    return aDirectory_BuildPath(buffer, size, first, second, (const char*)NULL);
}

// Collects at most 10 components before writing. The output buffer is refused as a component
// because it is cleared at the start.
aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
    if (buffer == NULL || size == 0) return aErrParam;
    buffer[0] = '\0';
    const char* components[aDIRECTORY_MAX_COMPONENTS];
    size_t count = 0;
    va_list args;
    va_start(args, first);
    for (const char* component = first; component != NULL; component = va_arg(args, const char*)) {
        if (count == aDIRECTORY_MAX_COMPONENTS || component == buffer) {
            va_end(args);
            return aErrParam;
        }
        components[count++] = component;
    }
    va_end(args);
    if (count == 0) return aErrParam;

    size_t length = strlen(components[0]);
    // The first component must leave one spare byte besides its terminator: a size of 8 takes at
    // most 6 characters.
    if (length >= size - 1) return aErrOverrun;
    memcpy(buffer, components[0], length + 1);
    for (size_t i = 1; i < count; ++i) {
        const char* component = components[i];
        // Bytes still free for characters, not counting the terminator.
        size_t room = size - length - 1;
        // A separator is added only when neither side has one and more than one byte is free.
        // "a/"+"b" and "a"+"/b" both give "a/b", while "a/"+"/b" gives "a//b"; an empty first
        // component gives "/b".
        if (room > 1 && (length == 0 || buffer[length - 1] != separator()) && component[0] != separator()) {
            buffer[length++] = separator();
            buffer[length] = '\0';
            room--;
        }
        size_t componentLength = strlen(component);
        // On overrun the buffer keeps the terminated partial join built so far.
        if (componentLength >= room) return aErrOverrun;
        memcpy(buffer + length, component, componentLength + 1);
        length += componentLength;
    }
    return aErrNone;
}
