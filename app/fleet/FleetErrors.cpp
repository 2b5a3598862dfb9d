/*
 * FleetErrors: plain words for library errors, categories for error lines.
 */
#include "FleetErrors.h"

#include <cctype>
#include <cstdlib>

namespace {

struct Words {
    aErr error;
    const char* text;
};

// aErrNotReady and aErrTimeout share the same words, so the operator cannot tell them apart from
// this text alone.
const Words kWords[] = {
    {aErrMemory, "out of memory"},
    {aErrParam, "a wrong request"},
    {aErrNotFound, "not found"},
    {aErrBusy, "the device is busy"},
    {aErrIO, "an input or output error"},
    {aErrMode, "not possible in this mode"},
    {aErrWrite, "a write failed"},
    {aErrRead, "a read failed"},
    {aErrNotReady, "the device did not answer in time"},
    {aErrPermission, "not permitted"},
    {aErrRange, "a value out of range"},
    {aErrSize, "a wrong size"},
    {aErrParse, "a reply that could not be read"},
    {aErrTimeout, "the device did not answer in time"},
    {aErrVersion, "a version the device does not support"},
    {aErrUnimplemented, "not supported by the device"},
    {aErrCancel, "cancelled"},
    {aErrPacket, "a malformed packet"},
    {aErrConnection, "the connection to the device was lost"},
    {aErrResource, "out of system resources"},
};

// Phrases of Updater's error lines, first match wins.
struct Kind {
    const char* phrase;
    const char* category;
};

// Matching is by case-sensitive substring, in table order. That order decides overlaps: a line
// holding both "model" and "Update failed" is "image", because the image rows come first. This is
// also why each spelling of the file name has its own row.
const Kind kKinds[] = {
    {"is being updated by another process", "busy"},
    {"units wait in their loaders", "ambiguous"},
    {"live loader", "ambiguous"},
    {"signature", "signature"},
    {"signed", "signature"},
    {"Refused", "image"},
    {"Dezefile", "image"},
    {"deze file", "image"},
    {"DEZE file", "image"},
    {"model", "image"},
    {"valid build", "image"},
    {"does not fit", "image"},
    {"holds no firmware", "image"},
    {"Download failed", "download"},
    {"Server request failed", "server"},
    {"Unknown device", "server"},
    {"Failed to connect", "connection"},
    {"Could not connect", "connection"},
    {"Unable to find modules", "connection"},
    {"could not find serial", "connection"},
    {"Update failed", "transfer"},
    {"Failed to transfer", "transfer"},
    {"Error starting loader", "transfer"},
};

} // namespace

std::string PlainError(aErr error) {
    for (const Words& w : kWords)
        if (w.error == error) return w.text;
    // An error not in kWords shows its numeric value, e.g. "error 99".
    return "error " + std::to_string(static_cast<int>(error));
}

std::string PlainLine(const std::string& line) {
    // "[25, aErrConnection]" -> "(the connection to the device was lost)"
    std::string out;
    size_t at = 0;
    while (at < line.size()) {
        size_t open = line.find('[', at);
        if (open == std::string::npos) break;
        size_t close = line.find(']', open);
        size_t name = line.find("aErr", open);
        // A '[' without a later ']', or whose next "aErr" lies beyond that ']', is copied through
        // the '[' itself. The scan then resumes just after it, so a later bracket can still be
        // turned into words.
        if (close == std::string::npos || name == std::string::npos || name > close) {
            out.append(line, at, open + 1 - at);
            at = open + 1;
            continue;
        }
        char* end = nullptr;
        // strtol skips leading blanks and reads the decimal number after '[', so "[ 7, aErrX]"
        // yields 7. The name inside the brackets is ignored: the words come from the number.
        long code = strtol(line.c_str() + open + 1, &end, 10);
        // No digits, as in "[aErrX]": the bracket is copied as text. The bare name is then put
        // into words by the second loop.
        if (end == line.c_str() + open + 1) {
            out.append(line, at, open + 1 - at);
            at = open + 1;
            continue;
        }
        // For example, "a [7, aErrX] b" becomes "a (" + PlainError(7) + ") b". The whole bracket,
        // through its ']', is replaced.
        out.append(line, at, open - at);
        out += "(" + PlainError(static_cast<aErr>(code)) + ")";
        at = close + 1;
    }
    out.append(line, at, std::string::npos);
    // A bare name left anywhere else: its words.
    size_t name;
    // Each pass searches out from the start again. It ends only because none of the replacement
    // texts, including "an error", contains "aErr"; any text added to kWords must keep that true.
    while ((name = out.find("aErr")) != std::string::npos) {
        size_t end = name + 4;
        // The token is "aErr" plus the letters after it, so a trailing comma, bracket or digit is
        // not part of it.
        while (end < out.size() && isalpha(static_cast<unsigned char>(out[end])))
            ++end;
        std::string token = out.substr(name, end - name);
        std::string words = "an error";
        for (const Words& w : kWords)
            if (token == aError_GetErrorText(w.error)) words = w.text;
        out.replace(name, end - name, words);
    }
    return out;
}

std::string CategoryOf(const std::string& line) {
    for (const Kind& k : kKinds)
        if (line.find(k.phrase) != std::string::npos) return k.category;
    // A line that matches no phrase is "other", as is an empty line.
    return "other";
}
