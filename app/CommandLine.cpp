/*
 * CommandLine: the option table and what each accepted option does to the
 * Parameters record. Words the parser itself rejects are dropped silently;
 * options with a bad value print their message and fail the parse.
 */
#include "CommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "OptionParser.h"
#include "Usage.h"
#include "UpdaterDisplayInterface.h"

namespace {

enum OptionKind { kHelp = 0, kCommand = 1, kParameter = 2 };

const OptionRow g_rgOptions[] = {
    {kCommand, "-B", OptionArg::None},        {kCommand, "-L", OptionArg::None},
    {kCommand, "-D", OptionArg::None},        {kCommand, "-G", OptionArg::None},
    {kCommand, "-I", OptionArg::None},        {kCommand, "-U", OptionArg::None},
    {kCommand, "-OVERRIDE", OptionArg::None}, {kCommand, "-N", OptionArg::None},
    {kCommand, "-Y", OptionArg::None},        {kCommand, "-C", OptionArg::None},
    {kCommand, "-J", OptionArg::None},        {kHelp, "-h", OptionArg::None},
    {kHelp, "-H", OptionArg::None},           {kParameter, "-n", OptionArg::None},
    {kParameter, "-X", OptionArg::Required},  {kParameter, "-Z", OptionArg::Required},
    {kParameter, "-m", OptionArg::Required},  {kParameter, "-i", OptionArg::Required},
    {kParameter, "-b", OptionArg::Required},  {kParameter, "-d", OptionArg::Required},
    {kParameter, "-t", OptionArg::Required},  {kParameter, "-f", OptionArg::Required},
    {kParameter, "-r", OptionArg::Required},  {kParameter, "-s", OptionArg::Required},
    {kParameter, "-o", OptionArg::Required},  {kParameter, "-e", OptionArg::None},
    {kParameter, "-l", OptionArg::Required},  {kParameter, "-k", OptionArg::Required},
    {kParameter, "-u", OptionArg::Required},  {kHelp, "--help", OptionArg::None},
    {kCommand, "-UNSIGNED", OptionArg::None}, {kParameter, "-TRUST", OptionArg::Required},
};
const size_t kOptionCount = sizeof g_rgOptions / sizeof g_rgOptions[0];
static_assert(sizeof g_rgOptions / sizeof g_rgOptions[0] == 32, "thirty-two options");

// Reads text in the given base; false for an empty text, a foreign character
// or a value beyond 32 bits.
bool readUnsigned(const char* text, unsigned base, uint32_t* value) {
    if (text == nullptr || *text == '\0') return false;
    uint64_t result = 0;
    for (const char* p = text; *p; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<unsigned>(*p - '0');
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = static_cast<unsigned>(*p - 'A' + 10);
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = static_cast<unsigned>(*p - 'a' + 10);
        else
            return false;
        result = result * base + digit;
        if (result > UINT32_MAX) return false;
    }
    *value = static_cast<uint32_t>(result);
    return true;
}

uint32_t readArg(const char* text, const char** end, unsigned base) {
    if (end == nullptr) return 0;
    uint32_t value = 0;
    if (!readUnsigned(text, base, &value)) {
        *end = text;
        return 0;
    }
    *end = text + strlen(text);
    return value;
}

// "-d" and "-r": one "0x" is dropped (and logged), the rest must be a
// non-zero serial number of at most 32 bits. kind is "" or "router ".
bool readSerial(UpdaterDisplayInterface& display, const char* text, const char* kind, uint32_t& serial) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        Log::log(DEBUG_Updater, "Discarding '0x' %sserial number prefix\n", kind);
        text += 2;
    }
    const char* end = nullptr;
    serial = cli::_get_hex_arg(text, &end);
    if (serial != 0) return true;
    display.message(UpdaterDisplayInterface::Error, "Invalid %sserial number obtained from argument [%s]", kind, text);
    return false;
}

uint32_t commandBit(char letter) {
    switch (letter) {
    case 'B':
        return CMD_LIST_BUILDS;
    case 'L':
        return CMD_LIST_LOCAL;
    case 'D':
        return CMD_DISCOVER;
    case 'G':
        return CMD_GET;
    case 'I':
        return CMD_INFO;
    case 'U':
        return CMD_UPDATE;
    case 'N':
        return CMD_FINGERPRINT;
    case 'C':
        return CMD_CHECK;
    case 'J':
        return CMD_JWT;
    default:
        return 0;
    }
}

std::string lastComponent(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Handles one "-X": base 16 after 0x, else base 10; trailing characters
// activate nothing but do not fail the parse.
void handleLogMask(UpdaterDisplayInterface& display, const std::string& arg, Parameters& p) {
    p.logPackagesGiven = true;
    const char* text = arg.c_str();
    int base = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
    char* rest = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &rest, base);
    p.logPackages = static_cast<uint32_t>(value);
    if (rest && *rest) {
        display.message(UpdaterDisplayInterface::Error,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X", rest);
        return;
    }
    Log::ActivatePackage(p.logPackages);
}

// Returns false when the option's value is refused (message already shown).
bool handleParameter(UpdaterDisplayInterface& display, const std::string& option, const std::string& arg,
                     Parameters& p) {
    const char* text = arg.c_str();
    const char* end = nullptr;
    switch (option[1]) {
    case 'n':
        p.nFlag = true;
        return true;
    case 'e':
        p.echo = true;
        return true;
    case 'X':
        handleLogMask(display, arg, p);
        return true;
    case 'Z':
        p.commands.Set(CMD_Z);
        return true;
    case 'm':
        p.ueiBytesLoad = text[0] == '1' || strncmp(text, "true", 4) == 0;
        return true;
    case 'i':
        p.storeRoot = arg;
        return true;
    case 'f':
        p.firmwareFile = arg;
        return true;
    case 's':
        p.serialPort = arg;
        return true;
    case 'l':
        p.historyMessage = arg;
        return true;
    case 'k':
        p.logFile = arg;
        return true;
    case 'u':
        p.serverURL = arg;
        return true;
    case 'T':
        p.trustFile = arg;
        return true;
    case 'o':
        p.baudRate = cli::_get_int_arg(text, &end);
        return true;
    case 'b': {
        // A typo must not turn into "the latest build": refuse anything but a number.
        uint32_t build = cli::_get_int_arg(text, &end);
        if (end == text) {
            display.message(UpdaterDisplayInterface::Error, "Build number '%s' must be an number", text);
            return false;
        }
        p.build = std::to_string(build);
        p.buildGiven = true;
        return true;
    }
    case 'd':
        return readSerial(display, text, "", p.serial);
    case 'r':
        return readSerial(display, text, "router ", p.router);
    case 't':
        p.transportGiven = true;
        if (strncmp(text, "USB", 3) == 0)
            p.transport = 1;
        else if (strncmp(text, "TCP", 3) == 0)
            p.transport = 2;
        else if (strncmp(text, "RECOVER", 7) == 0)
            p.transport = kTransportRecover;
        else {
            display.message(UpdaterDisplayInterface::Error,
                            "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", text);
            p.transport = 0;
            return false;
        }
        return true;
    default:
        return true;
    }
}

} // namespace

Parameters::Parameters() : serverURL(kDefaultServerURL) {}

uint32_t cli::_get_hex_arg(const char* text, const char** end) {
    return readArg(text, end, 16);
}

uint32_t cli::_get_int_arg(const char* text, const char** end) {
    return readArg(text, end, 10);
}

int cli::_validate_params(const Parameters&) {
    return 0;
}

int cli::_get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& p) {
    int result = 0;
    if (argc > 0 && argv[0]) p.programName = lastComponent(argv[0]);
    OptionParser parser(argc, argv, g_rgOptions, kOptionCount);
    while (parser.Next()) {
        if (parser.State() != OptionState::Ok) continue; // the parser's own rejects: dropped
        const std::string& option = parser.Text();
        switch (parser.Id()) {
        case kHelp:
            p.commands.Set(CMD_HELP);
            p.helpRequested = true;
            return 0;
        case kCommand:
            if (option == "-OVERRIDE") {
                p.override = true;
            } else if (option == "-UNSIGNED") {
                p.allowUnsigned = true;
            } else if (uint32_t bit = commandBit(option[1])) {
                p.commands.Set(bit);
            } else {
                display.message(UpdaterDisplayInterface::Error, "Unhandled command: [%s]", option.c_str());
                result = 1;
            }
            break;
        default:
            if (!handleParameter(display, option, parser.Arg(), p)) result = 1;
            break;
        }
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", p.programName.c_str());
    for (const std::string& word : parser.Words())
        Log::log(DEBUG_APP, "\t[%s]\n", word.c_str());
    if (result == 0) result = cli::_validate_params(p);
    return result;
}

std::vector<std::string> cli::AcceptedOptions() {
    std::vector<std::string> texts;
    for (const OptionRow& row : g_rgOptions)
        texts.push_back(row.text);
    return texts;
}
