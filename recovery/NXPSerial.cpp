/*
 * NXPSerialClass: the LPC ISP exchange, byte by byte over a raw serial stream.
 */
#include "NXPSerial.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "aStreamSerial.h"
#include "aTime.h"

// Sixteen 4 KB sectors (0 to 15) from address 0, then fourteen 32 KB sectors (16 to 29) ending at
// 0x80000. The last entry has size 0, so SectorFromAddress never matches it and falls back to 30
// instead.
const NXPSector NXP_LPC17XX_sectors[31] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},  {0x04000, 0x1000, 4},
    {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},  {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},
    {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11}, {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14},
    {0x0F000, 0x1000, 15}, {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23}, {0x50000, 0x8000, 24},
    {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27}, {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29},
    {0xFFFFFFFF, 0, 30},
};

// Indexed by the ROM's numeric status. With 21 names, codes 0 to 19 have their own text, and
// GetErrorText maps 20 and any code beyond to the last entry.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

namespace {

// The rates PortRate rounds a request up to. kDefaultRateCode indexes 9600, the rate given to any
// request above the top entry.
const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
const int kDefaultRateCode = 2;
const int kStatusTries = 100;   // empty reads (about 1 ms each) a status line may take
const int kVerdictTries = 2000; // the same for a checksum verdict
// Status waits beyond the line's, with margin over the part's own times
// (sector erase about 100 ms, programming about 1 ms per 256 bytes).
const int kEraseWaitMsPerSector = 200;
const int kProgramWaitMsPer256 = 5;
// Bytes beyond the expected echo that GetEcho examines before it gives up on a noisy line.
const size_t kEchoSlack = 256;
// How long Response waits for a reply to begin after its computed wait, and for the next byte of one.
const uint64_t kLateReplyMs = 250;
const uint64_t kReplyGapMs = 20;

// Two uppercase hex digits per byte, separated by spaces: {0x3F, 0x0D} gives "3F 0D". The 4-byte
// item holds two digits and the terminator.
std::string hex(const uint8_t* bytes, size_t count) {
    std::string text;
    char item[4];
    for (size_t i = 0; i < count; ++i) {
        snprintf(item, sizeof item, "%02X", bytes[i]);
        if (i) text += ' ';
        text += item;
    }
    return text;
}

// CR and LF appear as escapes and any other unprintable byte as a space, so a traced reply stays
// on one log line.
std::string printable(const uint8_t* bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] == '\r')
            text += "\\r";
        else if (bytes[i] == '\n')
            text += "\\n";
        else
            text += isprint(bytes[i]) ? static_cast<char>(bytes[i]) : ' ';
    }
    return text;
}

// A reply line with every control character dropped, for messages.
std::string shown(const char* line) {
    std::string text;
    for (const char* p = line; *p; ++p)
        if (isprint(static_cast<unsigned char>(*p))) text += *p;
    return text;
}

} // namespace

NXPSerialClass::NXPSerialClass() {}

// Destruction closes the port through Disconnect.
NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

// Any open stream is closed first, so calling Connect again reopens rather than keeping two
// streams. A null port, or a name too long for m_portName, is refused with aErrParam before
// anything opens.
aErr NXPSerialClass::Connect(const char* port, uint32_t baud) {
    Disconnect();
    if (port == nullptr || strlen(port) >= sizeof m_portName) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%.64s] ==> %s", port ? port : "",
                 aError_GetErrorText(aErrParam));
        return aErrParam;
    }
    // The request is rounded up to a listed rate (100000 becomes 115200). The waits in Response
    // use that rate, not the one asked for.
    m_baudRate = PortRate(baud);
    int code = aStream_SerialBaudCode(m_baudRate);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, code,
             static_cast<int>(m_baudRate));
    aErr err = aStream_CreateSerial(port, static_cast<uint32_t>(code), 0, 0, 0, &m_stream);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, aError_GetErrorText(err));
        m_stream = nullptr;
        return err;
    }
    // The name is stored only after the stream opens, so a failed Connect keeps the previous name.
    if (strcmp(port, m_portName) != 0) snprintf(m_portName, sizeof m_portName, "%s", port);
    return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
    if (m_stream) aStream_Destroy(&m_stream);
    // Nulling the handle makes ReadByte, Send and SendCommand return aErrConnection until the next
    // Connect.
    m_stream = nullptr;
    return aErrNone;
}

// aErrNotReady here means no byte is waiting. The readers below count it as an empty try and sleep
// 1 ms.
aErr NXPSerialClass::ReadByte(uint8_t* byte) {
    if (!m_stream) return aErrConnection;
    return aStream_Read(m_stream, byte, 1);
}

void NXPSerialClass::Trace(unsigned package, const char* head, const uint8_t* bytes, size_t count) {
    // Formatting is skipped when the package is off, since hex and printable build a string per
    // byte.
    if (!Log::IsActive(package)) return;
    Log::log(package, "%s[%s] [%s]\n", head, hex(bytes, count).c_str(), printable(bytes, count).c_str());
}

// ---- reading ----

aErr NXPSerialClass::GetEcho(const uint8_t* expected, size_t count, size_t* matched) {
    *matched = 0;
    if (Log::IsActive(DEBUG_NXPSerial_E)) {
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", hex(expected, count).c_str(), static_cast<int>(count));
        Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    }
    aErr err = aErrNone;
    // Ends after kStatusTries empty reads (about 100 ms), or with aErrIO once count + kEchoSlack
    // bytes have arrived. A byte that differs from the next expected one is skipped without
    // starting over, so matched counts expected bytes found in order.
    int empty = 0;
    size_t examined = 0;
    while (*matched < count) {
        uint8_t byte = 0;
        err = ReadByte(&byte);
        if (err == aErrNotReady) {
            if (++empty >= kStatusTries) break;
            aTime_MSSleep(1);
            continue;
        }
        if (err != aErrNone) break;
        // A noisy line must not hold the caller forever.
        if (++examined > count + kEchoSlack) {
            err = aErrIO;
            break;
        }
        if (byte == expected[*matched]) {
            Log::log(DEBUG_NXPSerial_E, " %02X", byte);
            ++*matched;
        } else {
            Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, expected[*matched]);
        }
    }
    Log::log(DEBUG_NXPSerial_E, "]\n");
    return err;
}

// Reads up to and including CR LF, keeping at most size - 1 bytes and always NUL-terminating.
// tries bounds both empty reads and LF bytes seen before anything was kept, so a stray LF left
// from the previous line is dropped. A timeout returns the partial line with aErrNotReady; a full
// buffer returns with aErrNone.
aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* length, int tries) {
    size_t n = 0;
    aErr err = aErrNone;
    int empty = 0;
    bool sawCR = false;
    while (n + 1 < size) {
        uint8_t byte = 0;
        err = ReadByte(&byte);
        if (err == aErrNotReady) {
            Log::log(DEBUG_NXPSerial_SR, ".");
            if (++empty >= tries) break;
            aTime_MSSleep(1);
            continue;
        }
        if (err != aErrNone) break;
        if (byte == '\n' && n == 0) {
            Log::log(DEBUG_NXPSerial_SR, ",");
            if (++empty >= tries) break;
            aTime_MSSleep(1);
            continue;
        }
        buffer[n++] = static_cast<char>(byte);
        if (byte == '\r') sawCR = true;
        // Only CR followed by LF ends the line; a lone CR or LF inside it is kept.
        if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') break;
    }
    buffer[n] = '\0';
    *length = n;
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
                 hex(reinterpret_cast<uint8_t*>(buffer), n).c_str(),
                 printable(reinterpret_cast<uint8_t*>(buffer), n).c_str(), static_cast<int>(n),
                 sawCR ? "term" : "non-term", aError_GetErrorText(err));
    return err;
}

// Sleeps the transfer time of count bytes plus 20 ms, then collects up to count bytes when
// expected is given, else a whole buffer, always capped at size - 1. expected is only compared for
// the log: a mismatch neither stops the read nor changes err.
aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* length, const char* expected, size_t count) {
    size_t limit = expected ? count : size - 1;
    if (limit > size - 1) limit = size - 1;
    // Example: 14 bytes at 9600 give WAIT_TIME_MS = 144000 / 9600 + 1 = 16, so the sleep is 36 ms.
    uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(count), m_baudRate) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(count),
             static_cast<int>(m_baudRate), static_cast<int>(wait));
    aTime_MSSleep(wait);
    size_t n = 0;
    aErr err = aErrNone;
    size_t position = 0; // bytes seen, dropped ones included
    // A reply that is late to start (a serial adapter's latency timer, a busy
    // machine) is waited for a while, and one that pauses on the way a little;
    // a prompt reply is all there after the wait and reads as before.
    uint64_t lastByte = aTime_GetMSTicks();
    while (n < limit) {
        uint8_t byte = 0;
        err = ReadByte(&byte);
        if (err == aErrNotReady) {
            uint64_t idle = aTime_GetMSTicks() - lastByte;
            // Before the first byte, up to kLateReplyMs of silence is allowed; after it,
            // kReplyGapMs since the last byte. The loop then ends with err left as aErrNotReady.
            if (idle < (position == 0 ? kLateReplyMs : kReplyGapMs)) {
                aTime_MSSleep(1);
                continue;
            }
            Log::log(DEBUG_NXPSerial_E, ".");
            break;
        }
        if (err != aErrNone) break;
        lastByte = aTime_GetMSTicks();
        // position counts every byte received, dropped ones included, so the zero-byte rule below
        // looks at arrival order rather than kept bytes.
        ++position;
        // A leading LF or CR is dropped only while nothing has been kept, which discards the tail
        // of a previous line.
        if (n == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (n == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        // A zero byte is dropped only among the first three bytes to arrive. Later zeros are kept
        // and end the C string early for callers.
        if (byte == 0 && position <= 3) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        if (expected && byte != static_cast<uint8_t>(expected[n]))
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                     static_cast<int>(n), byte, isprint(byte) ? byte : ' ',
                     isprint(static_cast<unsigned char>(expected[n])) ? expected[n] : ' ',
                     static_cast<uint8_t>(expected[n]));
        buffer[n++] = static_cast<char>(byte);
        if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') break;
    }
    buffer[n] = '\0';
    *length = n;
    Trace(DEBUG_NXPSerial_SR, "Response: ", reinterpret_cast<uint8_t*>(buffer), n);
    return err;
}

bool NXPSerialClass::ParseStatus(const char* line, long* code) {
    size_t n = strlen(line);
    // The number stands right before the line's CR LF; whatever precedes it
    // (an echo the ROM still had in flight) is not part of the status.
    if (n < 3 || line[n - 2] != '\r' || line[n - 1] != '\n') return false;
    size_t end = n - 2, start = end;
    while (start > 0 && isdigit(static_cast<unsigned char>(line[start - 1])))
        --start;
    // Digits are taken back from the CR LF, at most nine of them, so strtol cannot overflow. "A
    // 1\r\n0\r\n" gives 0; "OK\r\n" or an empty number gives false.
    if (start == end || end - start > 9) return false;
    *code = strtol(std::string(line + start, end - start).c_str(), nullptr, 10);
    return true;
}

// One line is read with kStatusTries plus extraMs empty-read tries (about 1 ms each). The result
// is true only for status 0: a timeout, a line without a trailing number and a nonzero code all
// give false. line keeps what arrived, for the caller's message.
bool NXPSerialClass::StatusOk(char* line, size_t size, int extraMs) {
    size_t length = 0;
    GetLine(line, size, &length, kStatusTries + extraMs);
    long code = -1;
    return ParseStatus(line, &code) && code == 0;
}

// ---- writing ----

aErr NXPSerialClass::Send(const char* text, bool readEcho) {
    // Writes text and, with readEcho, waits for the echo of all but its last byte. The echo's
    // outcome is not checked, so a missing echo only costs GetEcho's timeout.
    size_t n = strlen(text);
    Trace(DEBUG_NXPSerial_SR, "Sending:", reinterpret_cast<const uint8_t*>(text), n);
    if (!m_stream) return aErrConnection;
    aErr err = aStream_Write(m_stream, reinterpret_cast<const uint8_t*>(text), n);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (readEcho && n > 1) {
        size_t matched = 0;
        GetEcho(reinterpret_cast<const uint8_t*>(text), n - 1, &matched);
    }
    return err;
}

// Unlike Send, the echo is read only when m_echo is set and a short echo is logged. waitMs is
// slept after the write even when the write failed.
aErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    size_t n = strlen(text);
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hex(reinterpret_cast<const uint8_t*>(text), n).c_str(),
                 shown(text).c_str());
    if (!m_stream) return aErrConnection;
    aErr err = aStream_Write(m_stream, reinterpret_cast<const uint8_t*>(text), n);
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep(static_cast<uint64_t>(waitMs));
    }
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", shown(text).c_str());
        return err;
    }
    if (m_echo && n > 1) {
        size_t matched = 0;
        GetEcho(reinterpret_cast<const uint8_t*>(text), n - 1, &matched);
        if (matched + 1 != n)
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
                     static_cast<int>(n));
    }
    return err;
}

// Any status failure, timeout included, is returned as aErrParam. The code is named in the log
// only with nameError. extraMs lengthens the status wait for slow flash operations.
aErr NXPSerialClass::Command(const char* text, bool nameError, int extraMs) {
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", shown(text).c_str(), aError_GetErrorText(err));
        return err;
    }
    char line[1024];
    if (StatusOk(line, sizeof line, extraMs)) return aErrNone;
    if (nameError) Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
    return aErrParam;
}

// ---- commands ----

aErr NXPSerialClass::Sync() {
    // The ROM must answer "?" with "Synchronized\r\n". That text is sent back and is answered by
    // its echo and "OK\r\n"; the crystal value then follows the same echo-then-OK pattern.
    // Mismatches along the way are only logged. A write failure, a silent first reply that
    // Resynchronise cannot rescue, or the last OK's read status is what gets returned.
    static const char kSynchronized[] = "Synchronized\r\n";
    static const char kOK[] = "OK\r\n";
    char reply[64];
    size_t length = 0;
    aErr err = Send("?", false);
    if (err != aErrNone) return err;
    err = Response(reply, sizeof reply, &length, kSynchronized, 14);
    if (err != aErrNone && length == 0) {
        // A ROM synchronised by an earlier run takes "?" as the start of a
        // command and stays silent: find it in command mode instead.
        if (Resynchronise() == aErrNone) return aErrNone;
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 shown(kSynchronized).c_str(), shown(reply).c_str());
        return err;
    }
    if (strncmp(reply, kSynchronized, 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", shown(kSynchronized).c_str());
    if ((err = Send(kSynchronized, false)) != aErrNone) return err;
    Response(reply, sizeof reply, &length, kSynchronized, 13);
    memset(reply, 0, sizeof reply);
    Response(reply, sizeof reply, &length, kOK, 4);
    if (strncmp(reply, "OK", 2) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", shown(reply).c_str(),
                 shown(kOK).c_str());
    char crystal[32];
    // The default crystal figure times 1000 is sent as a whole number, rounded to nearest by the
    // added 0.5; a value of 12 would give "12000\r\n".
    float khz = 0.5f + CRYSTAL_DEFAULT * 1000.0f;
    snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(khz));
    if ((err = Send(crystal, false)) != aErrNone) return err;
    Response(reply, sizeof reply, &length, crystal, strlen(crystal) - 1);
    return Response(reply, sizeof reply, &length, kOK, 4);
}

// Sends text and gathers up to three Response reads, stopping early at an empty one. Only the last
// line is parsed, so an echo arriving before the status does not matter.
bool NXPSerialClass::TrailingStatus(const char* text, long* code) {
    if (Send(text, false) != aErrNone) return false;
    char reply[256];
    size_t length = 0;
    std::string all;
    for (int i = 0; i < 3; ++i) {
        Response(reply, sizeof reply, &length, nullptr, 8);
        all += reply;
        if (length == 0) break;
    }
    // The status is the last line, whatever echo came before it.
    size_t start = all.size() >= 3 ? all.rfind('\n', all.size() - 2) : std::string::npos;
    return ParseStatus(start == std::string::npos ? all.c_str() : all.c_str() + start + 1, code);
}

aErr NXPSerialClass::Resynchronise() {
    // The end of a line finishes whatever the ROM took for a command; it
    // answers with a status line when it is in command mode. Echo may be on or
    // off after an interrupted run: it is switched on.
    long code = -1;
    if (!TrailingStatus("\r\n", &code)) return aErrNotReady;
    // The first exchange only has to end in a parsable status line, whatever its code. The echo
    // switch must return 0 before m_echo is set.
    if (!TrailingStatus("A 1\r\n", &code) || code != 0) return aErrNotReady;
    m_echo = true;
    Log::log(DEBUG_NXPSerial, "Device was already synchronised\n");
    return aErrNone;
}

aErr NXPSerialClass::Unlock() {
    return Command("U 23130\r\n", false);
}

// m_echo changes only when the ROM accepted the command, so the echo reads that follow match the
// ROM's state.
aErr NXPSerialClass::SetEcho(bool on) {
    char text[16];
    snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
    aErr err = Command(text, false);
    if (err == aErrNone) m_echo = on;
    return err;
}

// Only the ROM is asked to change rate; m_stream and m_baudRate keep the old rate, since nothing
// here reconfigures them.
aErr NXPSerialClass::SetBaudRate(uint32_t baud) {
    char text[32];
    snprintf(text, sizeof text, "B %d %d\r\n", static_cast<int>(baud), 1);
    return Command(text, false);
}

// Sector numbers are inclusive. A reversed range is refused before anything is sent.
aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    if (last < first) return aErrParam;
    char text[32];
    snprintf(text, sizeof text, "P %d %d\r\n", static_cast<int>(first), static_cast<int>(last));
    return Command(text, true);
}

// Each sector adds kEraseWaitMsPerSector tries to the status wait: sectors 16 to 29 add 14 × 200 =
// 2800.
aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    if (last < first) return aErrParam;
    char text[32];
    snprintf(text, sizeof text, "E %d %d\r\n", static_cast<int>(first), static_cast<int>(last));
    // A sector erase takes about 100 ms on the part: the status comes after all of them.
    return Command(text, true, static_cast<int>(last - first + 1) * kEraseWaitMsPerSector);
}

// Only the four copy sizes and a 256-aligned flash address are sent; CopyLength rounds a length up
// to one of those sizes. 1024 bytes add 4 × 5 = 20 tries to the status wait.
aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096)) return aErrParam;
    char text[64];
    snprintf(text, sizeof text, "C %d %d %d\r\n", static_cast<int>(flashAddress), static_cast<int>(ramAddress),
             static_cast<int>(count));
    // Programming takes its time on the part too (about 1 ms per 256 bytes).
    return Command(text, true, static_cast<int>(count / 256) * kProgramWaitMsPer256);
}

// No status line is read after this command; only the write and, with m_echo, its echo are
// checked.
aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char text[32];
    snprintf(text, sizeof text, "G %d T\r\n", static_cast<int>(address));
    aErr err = SendCommand(text, 0);
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", shown(text).c_str(), aError_GetErrorText(err));
    return err;
}

// count must be a nonzero multiple of four. After status 0, the data go as uuencoded lines of at
// most MAX_BYTES_PER_LINE bytes. After every LINES_PER_CHECKSUM lines, and after the last line,
// the byte sum since the last accepted checkpoint is sent as a decimal line.
aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
    if (count == 0 || count % 4 != 0 || data == nullptr) return aErrParam;
    char text[64];
    snprintf(text, sizeof text, "W %d %d\r\n", static_cast<int>(address), static_cast<int>(count));
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", shown(text).c_str(),
                 aError_GetErrorText(err));
        return err;
    }
    char line[1024];
    if (!StatusOk(line, sizeof line)) {
        Log::log(DEBUG_NXPSerial, "Write() Error response ==>[%s]\n", GetErrorText(line));
        return aErrParam;
    }
    uint32_t position = 0, checkpoint = 0;
    int lines = 0, budget = MAX_READ_RETRY;
    char encoded[2 * MAX_BYTES_PER_LINE];
    while (position < count && err == aErrNone) {
        uint32_t n = count - position < MAX_BYTES_PER_LINE ? count - position : MAX_BYTES_PER_LINE;
        uuencode(encoded, data + position, n);
        if ((err = Send(encoded, m_echo)) != aErrNone) break;
        if ((err = Send("\r\n", m_echo)) != aErrNone) break;
        position += n;
        ++lines;
        if (lines < LINES_PER_CHECKSUM && position < count) continue;
        uint32_t checksum = sum(data + checkpoint, position - checkpoint);
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
        snprintf(text, sizeof text, "%d\r\n", static_cast<int>(checksum));
        if ((err = Send(text, m_echo)) != aErrNone) break;
        uint64_t started = aTime_GetMSTicks();
        size_t length = 0;
        GetLine(line, sizeof line, &length, kVerdictTries);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 static_cast<int>(aTime_GetMSTicks() - started));
        lines = 0;
        // OK moves the checkpoint forward. RESEND rewinds position to it, so those lines go again;
        // the budget allows MAX_READ_RETRY - 1 rewinds over the whole transfer. Any other reply, a
        // timed-out partial line included, ends with aErrIO.
        if (strcmp(line, "OK\r\n") == 0) {
            checkpoint = position;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", static_cast<int>(position),
                     static_cast<int>(count), 100.0 * position / count);
        } else if (strcmp(line, "RESEND\r\n") == 0) {
            if (--budget > 0) {
                position = checkpoint;
            } else {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                err = aErrTimeout;
            }
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", shown(line).c_str());
            err = aErrIO;
        }
    }
    return err;
}

// The reverse of Write. The ROM sends uuencoded lines and then a sum. A matching sum is answered
// with OK and moves the checkpoint; a mismatch rewinds to the checkpoint and asks for RESEND,
// within the same budget as Write.
aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
    if (count == 0 || count % 4 != 0 || buffer == nullptr) return aErrParam;
    char text[64];
    snprintf(text, sizeof text, "R %d %d\r\n", static_cast<int>(address), static_cast<int>(count));
    aErr err = Command(text, false);
    if (err != aErrNone) return err;
    uint32_t position = 0, checkpoint = 0;
    int lines = 0, budget = MAX_READ_RETRY;
    char line[1024];
    while (position < count) {
        size_t length = 0;
        GetLine(line, sizeof line, &length, kStatusTries);
        // An empty line means the ROM went silent (aErrNotReady). A line that decodes to nothing,
        // or claims more bytes than remain, gives aErrIO.
        if (length == 0) return aErrNotReady;
        size_t n = uudecode(buffer + position, count - position, line);
        if (n == 0) return aErrIO;
        position += static_cast<uint32_t>(n);
        ++lines;
        if (lines < LINES_PER_CHECKSUM && position < count) continue;
        lines = 0;
        GetLine(line, sizeof line, &length, kStatusTries);
        // Base 0 accepts decimal, 0x hex or leading-zero octal. A non-numeric line gives 0, which
        // matches only an all-zero block.
        uint32_t expected = static_cast<uint32_t>(strtol(line, nullptr, 0));
        if (expected == sum(buffer + checkpoint, position - checkpoint)) {
            if ((err = Send("OK\r\n", false)) != aErrNone) return err;
            if (m_echo) {
                char echo[8];
                Response(echo, sizeof echo, &length, "OK\r\n", position < count ? 3 : 4);
            }
            checkpoint = position;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(position),
                     static_cast<int>(count), 100.0 * position / count);
        } else {
            if (--budget < 1) return aErrTimeout;
            if ((err = Send("RESEND\r\n", m_echo)) != aErrNone) return err;
            position = checkpoint;
        }
    }
    return aErrNone;
}

// After status 0, the four serial words come one per line. Each must be a whole number within 32
// bits followed only by CR, LF or the end, else the call returns aErrIO and m_deviceSerial may be
// partly overwritten.
aErr NXPSerialClass::GetDeviceID() {
    aErr err = SendCommand("N\r\n", 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", "N", aError_GetErrorText(err));
        return err;
    }
    char line[1024];
    // A port that answers half, or not at all, must not yield a fingerprint.
    if (!StatusOk(line, sizeof line)) {
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
        return aErrParam;
    }
    for (int i = 0; i < 4; ++i) {
        size_t length = 0;
        // Lines are capped at 32 characters, enough for any 32-bit value in the bases strtoul
        // accepts.
        GetLine(line, 33, &length, kStatusTries);
        char* end = nullptr;
        errno = 0;
        unsigned long word = strtoul(line, &end, 0);
        if (end == line || (*end != '\r' && *end != '\n' && *end != '\0') || errno || word > 0xFFFFFFFFul) {
            Log::log(DEBUG_NXPSerial, "Device serial word %d is not a number [%s]\n", i, shown(line).c_str());
            return aErrIO;
        }
        m_deviceSerial[i] = static_cast<uint32_t>(word);
    }
    Log::log(DEBUG_NXPSerial, "Device serial: %08X %08X %08X %08X\n", m_deviceSerial[0], m_deviceSerial[1],
             m_deviceSerial[2], m_deviceSerial[3]);
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(int64_t* part) {
    aErr err = SendCommand("J\r\n", 0);
    if (err != aErrNone) return err;
    char line[64];
    size_t length = 0;
    // The status line is read, not judged: what follows tells.
    GetLine(line, sizeof line, &length, kStatusTries);
    // Only silence fails here. A line that is not a number yields a part number of 0 with
    // aErrNone.
    GetLine(line, sizeof line, &length, kStatusTries);
    if (length == 0) return aErrNotReady;
    *part = strtoll(line, nullptr, 0);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*part));
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t* major, uint8_t* minor) {
    aErr err = SendCommand("K\r\n", 0);
    if (err != aErrNone) return err;
    char line[64];
    size_t length = 0;
    // The status line is read, not judged: what follows tells.
    GetLine(line, sizeof line, &length, kStatusTries);
    uint8_t parts[2];
    // Major then minor, one per line, each cut to its low 8 bits.
    for (uint8_t& part : parts) {
        GetLine(line, sizeof line, &length, kStatusTries);
        if (length == 0) return aErrNotReady;
        part = static_cast<uint8_t>(strtol(line, nullptr, 0));
    }
    *major = parts[0];
    *minor = parts[1];
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
    return aErrNone;
}

// ---- helpers ----

const char* NXPSerialClass::GetErrorText(const char* line) {
    // The line is parsed from its start, so "19\r\n" names CODE_READ_PROTECTION_ENABLED. A line
    // with no leading number gives 0 and CMD_SUCCESS. Negative codes and those from MAX_ERROR up
    // give the last entry.
    long code = strtol(line, nullptr, 0);
    if (code < 0 || code > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

uint32_t NXPSerialClass::CopyLength(uint32_t n) {
    // Rounds up to the next copy size: 300 becomes 512. A length above 4096 comes back unchanged,
    // and CopyToFlash then refuses it.
    for (uint32_t size : {256u, 512u, 1024u, 4096u})
        if (n <= size) return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
    return n;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    for (const NXPSector& sector : NXP_LPC17XX_sectors)
        if (sector.size && address >= sector.start && address - sector.start < sector.size) return sector.number;
    return 30;
}

// A byte sum wrapping at 32 bits, compared in both transfer directions.
uint32_t NXPSerialClass::sum(const uint8_t* bytes, size_t count) {
    uint32_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += bytes[i];
    return total;
}

// Only the low six bits are used, and zero is sent as a backquote rather than a space.
char NXPSerialClass::uuchar(uint32_t v) {
    v &= 0x3F;
    return v == 0 ? '`' : static_cast<char>(0x20 + v);
}

// One length character, then four characters per three bytes with the last group zero-padded: 45
// bytes give 1 + 60 characters. The return value is n, the bytes encoded, not the text length.
size_t NXPSerialClass::uuencode(char* out, const uint8_t* bytes, size_t n) {
    size_t at = 0;
    out[at++] = uuchar(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i += 3) {
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = group << 8 | (i + k < n ? bytes[i + k] : 0);
        for (int shift = 18; shift >= 0; shift -= 6)
            out[at++] = uuchar(group >> shift);
    }
    out[at] = '\0';
    return n;
}

size_t NXPSerialClass::uudecode(uint8_t* buffer, size_t capacity, const char* line) {
    if (!line || !*line) return 0;
    // The first character gives the count: 'M' gives 45. A count above capacity decodes nothing.
    // Each four characters yield three bytes, and the last group's surplus bytes are not stored.
    size_t n = static_cast<size_t>((line[0] - 0x20) & 0x3F);
    if (n > capacity) return 0;
    size_t produced = 0;
    const char* p = line + 1;
    while (produced < n) {
        uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            if (p[k] == '\0' || p[k] == '\r' || p[k] == '\n') {
                Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
                return n;
            }
            group = group << 6 | ((static_cast<uint32_t>(p[k]) - 0x20) & 0x3F);
        }
        p += 4;
        for (int k = 0; k < 3 && produced < n; ++k)
            buffer[produced++] = static_cast<uint8_t>(group >> (16 - 8 * k));
    }
    return n;
}

uint32_t NXPSerialClass::PortRate(uint32_t baud) {
    // The smallest listed rate at or above baud: 100000 gives 115200 and 0 gives 2400. Anything
    // above 230400 gets 9600.
    if (baud <= kRates[7])
        for (uint32_t rate : kRates)
            if (rate >= baud) return rate;
    return kRates[kDefaultRateCode];
}

uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t n, uint32_t baud) {
    if (baud == 0) return 1;
    // Nine bits per byte, plus two bytes of margin, in milliseconds, truncated and then
    // incremented: 14 bytes at 9600 give 144000 / 9600 + 1 = 16. A zero rate gives 1.
    return static_cast<uint32_t>((9000ull * n + 18000ull) / baud + 1);
}
