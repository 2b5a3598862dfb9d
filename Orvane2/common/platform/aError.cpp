/*
 * aError: texts of the result codes, indexed by code.
 */
#include "aError.h"

namespace {

// Each row pairs a code's enumerator name with its description; both are static strings the caller
// never frees.
struct ErrorText {
    const char* name;
    const char* description;
};

// Rows are in code order, so a code's value is its row index: 35 rows, 0 through aErrUnknown (34).
// A code added to the enum needs its row at the same position, or every later code reads the wrong
// text.
const ErrorText kErrors[] = {
    {"aErrNone", "Success, no error"},
    {"aErrMemory", "Memory allocation"},
    {"aErrParam", "Invalid parameter"},
    {"aErrNotFound", "Not found"},
    {"aErrFileNameLength", "File name too long"},
    {"aErrBusy", "Resource busy"},
    {"aErrIO", "Input/Output error"},
    {"aErrMode", "Invalid Mode"},
    {"aErrWrite", "Write error"},
    {"aErrRead", "Read error"},
    {"aErrEOF", "End of file"},
    {"aErrNotReady", "Not ready, no bytes available"},
    {"aErrPermission", "Insufficient permissions"},
    {"aErrRange", "Value out of range"},
    {"aErrSize", "Invalid Size"},
    {"aErrOverrun", "Buffer/queue overrun"},
    {"aErrParse", "Parse error"},
    {"aErrConfiguration", "Configuration error"},
    {"aErrTimeout", "Timeout occurred"},
    {"aErrInitialization", "Initialization error"},
    {"aErrVersion", "Invalid version"},
    {"aErrUnimplemented", "Functionality unimplemented"},
    {"aErrDuplicate", "Duplicate request"},
    {"aErrCancel", "Cancellation occurred, or did not complete"},
    {"aErrPacket", "Packet byte invalid"},
    {"aErrConnection", "Connection error"},
    {"aErrIndexRange", "Index out of range"},
    {"aErrShortCommand", "Orvane command to short"},
    {"aErrInvalidEntity", "Invalid entity error"},
    {"aErrInvalidOption", "Invalid option code"},
    {"aErrResource", "Resource unavailable"},
    {"aErrMedia", "Media error"},
    {"aErrAsyncReturn", "Asynchronous return error"},
    {"aErrStreamStale", "Stream value is stale"},
    {"aErrUnknown", "Unknown error"},
};

// Clamps the code into 0..34 so the index never leaves the table; for example, 57 and -3 both land
// on row 34, "aErrUnknown".
const ErrorText& lookup(aErr err) {
    // Negative codes (a corrupted reply, a cast gone wrong) are as unknown as large ones.
    int32_t code = static_cast<int32_t>(err);
    // aErrUnknown is the last row, so it serves as both the upper bound and the fallback.
    if (code < 0 || code > aErrUnknown) code = aErrUnknown;
    return kErrors[code];
}

} // namespace

// Both accessors go through lookup, so the name and description of one code always come from the
// same row.
const char* aError_GetErrorText(aErr err) {
    return lookup(err).name;
}

const char* aError_GetErrorDescription(aErr err) {
    return lookup(err).description;
}
