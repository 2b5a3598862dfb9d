/*
 * LpcIspRom: the ISP command interpreter and its flash and RAM.
 */
#include "LpcIspRom.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace sim {

namespace {

// Each erase and copy sets m_busyMs, and TakeBusyMs hands it out once; at this rate a C of 4096
// bytes keeps the ROM busy 16 ms.
const uint32_t kProgramMsPer256 = 1;                       // programming 256 bytes
// Ram() accepts an address range only if it lies wholly inside this bank or the AHB one.
const uint32_t kSramBase = 0x10000000, kSramSize = 0x8000; // local SRAM
const uint32_t kAhbBase = 0x2007C000, kAhbSize = 0x8000;   // the two AHB SRAM banks
// Receive checks for this byte before it echoes or buffers anything, so it is never echoed and
// never becomes part of a line.
const uint8_t kEscape = 0x1B;                              // aborts the command in progress
// The U command must carry exactly this decimal value, or it is answered INVALID_CODE.
const uint32_t kUnlockCode = 23130;
// Both directions of transfer use this: W expects a checksum line after this many data lines, and
// R sends its sum after this many lines.
const int kLinesPerChecksum = 20;

// Each code is sent back as decimal text followed by CR LF.
enum Code {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED = 9,
    COMPARE_ERROR = 10,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
};

// The little-endian word at a byte offset.
uint32_t wordAt(const std::vector<uint8_t>& memory, uint32_t at) {
    return uint32_t(memory[at]) | uint32_t(memory[at + 1]) << 8 | uint32_t(memory[at + 2]) << 16 |
           uint32_t(memory[at + 3]) << 24;
}

// Where sector s begins (sector 30 is the flash's end): 16 of 4 KiB, then 32 KiB ones.
uint32_t sectorStart(uint32_t s) {
    return s < 16 ? s * 0x1000 : 0x10000 + (s - 16) * 0x8000;
}

// This is the inverse of sectorStart: 0x12345 lies in sector 16 and 0x7FFFF in sector 29. Anything
// at or past the flash's end maps to 30, which no prepare can set, because P stops at 29.
uint32_t sectorOf(uint32_t address) {
    if (address < 0x10000) return address / 0x1000;
    if (address < 0x80000) return 16 + (address - 0x10000) / 0x8000;
    return 30;
}

// Every whitespace-separated word is parsed as a decimal number. A word with any trailing
// non-digit clears ok but its value is still pushed, so callers must check ok as well as the
// count.
std::vector<long> numbers(const std::string& text, bool& ok) {
    std::vector<long> out;
    std::istringstream in(text);
    std::string word;
    ok = true;
    while (in >> word) {
        char* end = nullptr;
        long value = strtol(word.c_str(), &end, 10);
        if (*end != '\0') ok = false;
        out.push_back(value);
    }
    return out;
}

} // namespace

// Every line starts marked as programmed, so a C over flash that has not been erased since
// construction counts as a reprogramming. Both RAM banks start zeroed.
LpcIspRom::LpcIspRom(const uint32_t serialWords[4])
    : m_lineProgrammed(kFlashSize / kLine, true), m_flash(kFlashSize), m_sram(kSramSize, 0), m_ahb(kAhbSize, 0) {
    memcpy(m_serial, serialWords, sizeof m_serial);
    // A bricked part: its flash holds something, not erased flash.
    for (size_t i = 0; i < m_flash.size(); ++i)
        m_flash[i] = static_cast<uint8_t>(0x5A ^ (i * 7));
}

uint32_t LpcIspRom::Rate() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_rate;
}

bool LpcIspRom::Started() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stage == Stage::Running;
}

// The busy time is read and cleared together, so each erase or copy is reported once. Fast-flash
// reports 0 but still clears the value.
uint32_t LpcIspRom::TakeBusyMs() {
    std::lock_guard<std::mutex> hold(m_lock);
    uint32_t busy = m_fastFlash ? 0 : m_busyMs;
    m_busyMs = 0;
    return busy;
}

// The flash is returned as a copy taken under the lock, so the caller can inspect it while the ROM
// keeps running.
std::vector<uint8_t> LpcIspRom::Flash() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_flash;
}

std::map<char, int> LpcIspRom::Commands() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_commands;
}

void LpcIspRom::SetIspPinHeld(bool held) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_ispPinHeld = held;
}

// The eight vector words are summed modulo 2^32. Everything a session sets is dropped (rate, echo,
// unlock, prepared sectors, partial line, silence), but the flash, the faults other than silence
// and the ISP pin are kept.
void LpcIspRom::Reset() {
    std::lock_guard<std::mutex> hold(m_lock);
    uint32_t sum = 0;
    for (int i = 0; i < 8; ++i)
        sum += wordAt(m_flash, 4 * i);
    bool validCode = sum == 0;
    m_stage = validCode && !m_ispPinHeld ? Stage::Running : Stage::Unsynced;
    m_rate = m_pendingRate = 0;
    m_echo = true;
    m_unlocked = false;
    m_prepared = 0;
    m_line.clear();
    m_silent = false;
}

// The fault name is everything before the first colon and the argument everything after it. For
// example, "status:C:10:3" sets letter C, code 10 (atoi stops at the second colon) and countdown
// 3. A form that does not match is reported through error and changes nothing.
bool LpcIspRom::SetFault(const std::string& fault, std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::string name = fault.substr(0, fault.find(':'));
    std::string arg = fault.find(':') == std::string::npos ? "" : fault.substr(fault.find(':') + 1);
    if (name == "none") {
        // "none" sets the status letter to 0, which disarms the status fault; the stale code and
        // countdown left behind are not used until a new status fault sets them.
        m_resend = 0;
        m_statusLetter = m_silentLetter = 0;
        m_silent = m_halfId = m_noise = m_fastFlash = m_linesOnce = false;
        m_eraseMs = 100;
    } else if (name == "noise") {
        m_noise = true;
    } else if (name == "resend") {
        m_resend = arg.empty() ? 1 : atoi(arg.c_str());
    } else if (name == "status" && arg.size() >= 3 && arg[1] == ':') {
        m_statusLetter = arg[0];
        m_statusCode = atoi(arg.c_str() + 2);
        size_t third = arg.find(':', 2);
        m_statusCountdown = third == std::string::npos ? 1 : std::max(1, atoi(arg.c_str() + third + 1));
    } else if (name == "silent" && arg.size() == 1) {
        m_silentLetter = arg[0];
    } else if (name == "half-id") {
        m_halfId = true;
    } else if (name == "fast-flash") {
        m_fastFlash = true;
    } else if (name == "lines-once") {
        m_linesOnce = true;
    } else if (name == "erase-ms" && !arg.empty()) {
        m_eraseMs = static_cast<uint32_t>(atoi(arg.c_str()));
    } else {
        error = "unknown ROM fault '" + fault + "'";
        return false;
    }
    return true;
}

void LpcIspRom::Reply(const std::string& text, std::vector<uint8_t>& out) const {
    out.insert(out.end(), text.begin(), text.end());
}

void LpcIspRom::Status(int code, std::vector<uint8_t>& out) const {
    Reply(std::to_string(code) + "\r\n", out);
}

// Every private helper below runs with m_lock already held, taken here, so none of them locks
// again.
void LpcIspRom::Receive(uint8_t byte, uint32_t lineRate, std::vector<uint8_t>& out) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Once silent or running, the ROM drops every byte until a Reset.
    if (m_silent || m_stage == Stage::Running) return;
    if (m_stage == Stage::Unsynced) {
        // Autobaud: the rate of the "?" is the rate from now on.
        if (byte == '?') {
            m_rate = lineRate;
            m_stage = Stage::AwaitSynchronized;
            Reply("Synchronized\r\n", out);
        }
        return;
    }
    // This check comes before the ESC check, so an ESC sent at the wrong rate aborts nothing.
    if (lineRate != m_rate) return; // at another rate the ROM sees only noise
    if (m_noise) {
        // The noise fault answers each byte with noise and skips the echo and the line buffer
        // entirely.
        out.insert(out.end(), 64, 0x7E);
        return;
    }
    if (byte == kEscape) {
        // ESC ends whatever command is in progress, a data transfer included.
        m_line.clear();
        if (m_stage == Stage::Data || m_stage == Stage::ReadOut) m_stage = Stage::Command;
        return;
    }
    if (m_echo) out.push_back(byte);
    m_line.push_back(static_cast<char>(byte));
    if (byte != '\n') {
        // A line with no newline is thrown away after 4096 bytes, so a runaway sender cannot grow
        // m_line without bound.
        if (m_line.size() > 4096) m_line.clear();
        return;
    }
    std::string line = m_line;
    m_line.clear();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // The trailing CR and LF were removed above, so Line and its callees compare bare text such as
    // "Synchronized" or "RESEND".
    Line(line, out);
    // The new rate takes effect only after the B reply has been queued, so that reply still goes
    // out at the old rate, and every byte after it must come at the new one.
    if (m_pendingRate) {
        m_rate = m_pendingRate;
        m_pendingRate = 0;
    }
}

void LpcIspRom::Line(const std::string& line, std::vector<uint8_t>& out) {
    switch (m_stage) {
    case Stage::AwaitSynchronized:
        // Any other line sends the ROM back to waiting for a new "?".
        if (line == "Synchronized") {
            m_stage = Stage::AwaitCrystal;
            Reply("OK\r\n", out);
        } else {
            m_stage = Stage::Unsynced;
        }
        return;
    // The crystal frequency line is accepted without being parsed.
    case Stage::AwaitCrystal:
        m_stage = Stage::Command;
        Reply("OK\r\n", out);
        return;
    case Stage::Data:
        DataLine(line, out);
        return;
    case Stage::ReadOut:
        // The host answers each group's checksum.
        if (line == "RESEND") {
            m_readSent = m_groupStart;
            SendGroup(out);
        } else if (m_readSent < m_readCount) {
            SendGroup(out);
        } else {
            m_stage = Stage::Command;
        }
        return;
    default:
        Command(line, out);
        return;
    }
}

uint8_t* LpcIspRom::Ram(uint32_t address, uint32_t count) {
    // The address is first checked to be at or above the base, so the subtractions cannot wrap.
    // For example, 0x10007FFC with count 4 fits, but with count 8 it does not.
    if (address >= kSramBase && address - kSramBase <= kSramSize && count <= kSramBase + kSramSize - address)
        return m_sram.data() + (address - kSramBase);
    if (address >= kAhbBase && address - kAhbBase <= kAhbSize && count <= kAhbBase + kAhbSize - address)
        return m_ahb.data() + (address - kAhbBase);
    return nullptr;
}

const uint8_t* LpcIspRom::Memory(uint32_t address, uint32_t count) {
    // Flash is tried first and RAM only after, so R, M and G can reach either memory.
    if (address < kFlashSize && count <= kFlashSize - address) return m_flash.data() + address;
    return Ram(address, count);
}

void LpcIspRom::SendGroup(std::vector<uint8_t>& out) {
    // Up to 20 uuencoded lines of 45 bytes, then the group's decimal byte sum.
    m_groupStart = m_readSent;
    uint32_t sum = 0;
    for (int line = 0; line < kLinesPerChecksum && m_readSent < m_readCount; ++line) {
        uint32_t n = std::min<uint32_t>(45, m_readCount - m_readSent);
        const uint8_t* bytes = Memory(m_readAddress + m_readSent, n);
        // The length character is 0x20 plus the byte count, so a full line of 45 bytes starts with
        // 'M'.
        std::string text(1, static_cast<char>(0x20 + n));
        for (uint32_t i = 0; i < n; i += 3) {
            uint32_t group = 0;
            for (uint32_t k = 0; k < 3; ++k)
                group = group << 8 | (i + k < n ? bytes[i + k] : 0);
            for (int k = 3; k >= 0; --k) {
                uint32_t six = (group >> (6 * k)) & 0x3F;
                // A six-bit value of zero is sent as 0x60 rather than as a space.
                text.push_back(static_cast<char>(six ? six + 0x20 : 0x60));
            }
        }
        for (uint32_t i = 0; i < n; ++i)
            sum += bytes[i];
        m_readSent += n;
        Reply(text + "\r\n", out);
    }
    Reply(std::to_string(sum) + "\r\n", out);
}

bool LpcIspRom::Prepared(uint32_t first, uint32_t last) const {
    // Callers keep last at 29 or below, so the shift stays within 32 bits.
    for (uint32_t s = first; s <= last; ++s)
        if (!(m_prepared & (1u << s))) return false;
    return true;
}

void LpcIspRom::Command(const std::string& line, std::vector<uint8_t>& out) {
    if (line.empty()) return Status(INVALID_COMMAND, out);
    char letter = line[0];
    // The letter is counted before either fault is checked, so faulted commands appear in
    // Commands() too.
    m_commands[letter]++;
    if (m_silentLetter == letter) {
        m_silent = true;
        return;
    }
    // A status fault takes the place of the command: the command does nothing and only the chosen
    // code comes back.
    if (m_statusLetter == letter && --m_statusCountdown == 0) {
        m_statusLetter = 0;
        return Status(m_statusCode, out);
    }
    bool ok = false;
    std::vector<long> args = numbers(line.size() > 1 ? line.substr(1) : "", ok);
    // Something like "U23130", with no space after the letter, is refused as a parameter error.
    if (line.size() > 1 && line[1] != ' ') ok = false;
    auto need = [&](size_t n) { return ok && args.size() == n; };
    switch (letter) {
    case 'U':
        if (!need(1)) return Status(PARAM_ERROR, out);
        if (args[0] != kUnlockCode) return Status(INVALID_CODE, out);
        m_unlocked = true;
        // The ROM stays unlocked until the next Reset.
        return Status(CMD_SUCCESS, out);
    case 'A':
        if (!need(1) || (args[0] != 0 && args[0] != 1)) return Status(PARAM_ERROR, out);
        // The status is queued before echo changes; the command line itself was already echoed
        // while it arrived.
        Status(CMD_SUCCESS, out);
        m_echo = args[0] == 1;
        return;
    case 'B': {
        static const long kRates[] = {9600, 19200, 38400, 57600, 115200, 230400};
        // The second argument is required but its value is never checked.
        if (!need(2)) return Status(PARAM_ERROR, out);
        bool known = false;
        for (long rate : kRates)
            known = known || rate == args[0];
        if (!known) return Status(INVALID_BAUD_RATE, out);
        Status(CMD_SUCCESS, out);
        m_pendingRate = static_cast<uint32_t>(args[0]);
        return;
    }
    case 'P':
    case 'E': {
        if (!need(2)) return Status(PARAM_ERROR, out);
        if (args[0] < 0 || args[1] > 29 || args[1] < args[0]) return Status(INVALID_SECTOR, out);
        uint32_t first = static_cast<uint32_t>(args[0]), last = static_cast<uint32_t>(args[1]);
        if (letter == 'P') {
            for (uint32_t s = first; s <= last; ++s)
                m_prepared |= 1u << s;
            return Status(CMD_SUCCESS, out);
        }
        if (!m_unlocked) return Status(CMD_LOCKED, out);
        if (!Prepared(first, last)) return Status(SECTOR_NOT_PREPARED, out);
        uint32_t start = sectorStart(first), end = sectorStart(last + 1);
        // For example, "E 16 17" sets 0x10000 to 0x1FFFF to 0xFF and marks those lines as never
        // programmed.
        memset(m_flash.data() + start, 0xFF, end - start);
        std::fill(m_lineProgrammed.begin() + start / kLine, m_lineProgrammed.begin() + end / kLine, false);
        // An erase clears every prepared bit, not only the erased range, so each erase or copy
        // needs a new P.
        m_prepared = 0;
        m_busyMs = m_eraseMs;
        return Status(CMD_SUCCESS, out);
    }
    case 'W': {
        if (!need(2)) return Status(PARAM_ERROR, out);
        uint32_t address = static_cast<uint32_t>(args[0]), count = static_cast<uint32_t>(args[1]);
        if (address % 4) return Status(ADDR_ERROR, out);
        // A count of zero is refused, so a transfer always has at least one checksum to reach.
        if (count % 4 || count == 0) return Status(COUNT_ERROR, out);
        // The whole range must fit inside one RAM bank, so DataLine can write into it without
        // checking again.
        if (!Ram(address, count)) return Status(ADDR_NOT_MAPPED, out);
        m_writeAddress = address;
        m_writeCount = count;
        // Starting the transfer discards anything left over from an earlier W.
        m_written = 0;
        m_group.clear();
        m_groupLines = 0;
        m_expectChecksum = false;
        m_stage = Stage::Data;
        return Status(CMD_SUCCESS, out);
    }
    case 'C': {
        if (!need(3)) return Status(PARAM_ERROR, out);
        uint32_t flash = static_cast<uint32_t>(args[0]), ram = static_cast<uint32_t>(args[1]);
        uint32_t count = static_cast<uint32_t>(args[2]);
        if (!m_unlocked) return Status(CMD_LOCKED, out);
        // The checks run in this order, so a locked part reports CMD_LOCKED even when the count or
        // address is also wrong.
        if (count != 256 && count != 512 && count != 1024 && count != 4096) return Status(COUNT_ERROR, out);
        if (flash % 256 || flash + count > kFlashSize) return Status(DST_ADDR_ERROR, out);
        if (ram % 4) return Status(SRC_ADDR_ERROR, out);
        const uint8_t* source = Ram(ram, count);
        if (!source) return Status(SRC_ADDR_NOT_MAPPED, out);
        if (!Prepared(sectorOf(flash), sectorOf(flash + count - 1))) return Status(SECTOR_NOT_PREPARED, out);
        for (uint32_t i = 0; i < count; ++i)
            m_flash[flash + i] &= source[i]; // programming only clears bits
        for (uint32_t line = flash; line < flash + count; line += kLine) {
            bool blank = std::all_of(source + (line - flash), source + (line - flash) + kLine,
                                     [](uint8_t b) { return b == 0xFF; });
            // A line whose source bytes are all 0xFF is neither counted nor marked as programmed.
            if (blank) continue; // all ones programs nothing
            // A line programmed twice since its erase: on a part that forbids it, its contents are lost.
            if (m_linesOnce && m_lineProgrammed[line / kLine]) memset(m_flash.data() + line, 0x00, kLine);
            if (m_lineProgrammed[line / kLine]) m_reprogrammedLines++;
            m_lineProgrammed[line / kLine] = true;
        }
        m_prepared = 0;
        m_busyMs = count / 256 * kProgramMsPer256;
        return Status(CMD_SUCCESS, out);
    }
    case 'G': {
        // G address mode: Thumb or ARM, a word-aligned address the part can run from.
        std::istringstream words(line.substr(1));
        std::string where, mode, more;
        // The address is read separately with numbers() because the second word is a letter, which
        // need() would reject.
        words >> where >> mode >> more;
        bool known = line.size() > 1 && line[1] == ' ' && (mode == "T" || mode == "A") && more.empty();
        std::vector<long> address = numbers(where, ok);
        if (!known || !ok || address.size() != 1) return Status(PARAM_ERROR, out);
        if (!m_unlocked) return Status(CMD_LOCKED, out);
        if (address[0] % 4) return Status(ADDR_ERROR, out);
        // Only the four bytes at the address have to be mapped.
        if (!Memory(static_cast<uint32_t>(address[0]), 4)) return Status(ADDR_NOT_MAPPED, out);
        Status(CMD_SUCCESS, out);
        // The status is queued before the stage changes, so the host still gets the "0" before
        // Receive drops everything that follows.
        m_stage = Stage::Running;
        return;
    }
    case 'R': {
        if (!need(2)) return Status(PARAM_ERROR, out);
        uint32_t address = static_cast<uint32_t>(args[0]), count = static_cast<uint32_t>(args[1]);
        if (address % 4) return Status(ADDR_ERROR, out);
        if (count % 4 || count == 0) return Status(COUNT_ERROR, out);
        if (!Memory(address, count)) return Status(ADDR_NOT_MAPPED, out);
        // The status and the first group go out in the same reply.
        Status(CMD_SUCCESS, out);
        m_readAddress = address;
        m_readCount = count;
        m_readSent = 0;
        m_stage = Stage::ReadOut;
        SendGroup(out);
        return;
    }
    case 'M': {
        if (!need(3)) return Status(PARAM_ERROR, out);
        uint32_t a = static_cast<uint32_t>(args[0]), b = static_cast<uint32_t>(args[1]);
        uint32_t count = static_cast<uint32_t>(args[2]);
        if (a % 4 || b % 4) return Status(ADDR_ERROR, out);
        if (count % 4) return Status(COUNT_ERROR, out);
        const uint8_t* first = Memory(a, count);
        const uint8_t* second = Memory(b, count);
        // A count of zero maps and compares as equal, so it answers CMD_SUCCESS.
        if (!first || !second) return Status(ADDR_NOT_MAPPED, out);
        for (uint32_t i = 0; i < count; ++i)
            if (first[i] != second[i]) {
                Status(COMPARE_ERROR, out);
                // The reported offset is the first differing byte rounded down to a word: a
                // mismatch at byte 6 reports 4.
                Reply(std::to_string(i & ~3u) + "\r\n", out);
                return;
            }
        return Status(CMD_SUCCESS, out);
    }
    case 'I': {
        if (!need(2)) return Status(PARAM_ERROR, out);
        if (args[0] < 0 || args[1] > 29 || args[1] < args[0]) return Status(INVALID_SECTOR, out);
        uint32_t start = sectorStart(static_cast<uint32_t>(args[0]));
        uint32_t end = sectorStart(static_cast<uint32_t>(args[1]) + 1);
        for (uint32_t at = start; at < end; at += 4) {
            uint32_t word = wordAt(m_flash, at);
            if (word != 0xFFFFFFFFu) {
                Status(SECTOR_NOT_BLANK, out);
                // The reply gives the offset from the start of the first sector checked and the
                // first word that is not blank, both in decimal.
                Reply(std::to_string(at - start) + "\r\n" + std::to_string(word) + "\r\n", out);
                return;
            }
        }
        return Status(CMD_SUCCESS, out);
    }
    case 'N':
        Status(CMD_SUCCESS, out);
        // The half-id fault sends the status only, with none of the serial words.
        if (m_halfId) return;
        for (uint32_t word : m_serial)
            Reply(std::to_string(word) + "\r\n", out);
        return;
    case 'J':
        Status(CMD_SUCCESS, out);
        Reply(std::to_string(kPartId) + "\r\n", out);
        return;
    case 'K':
        Status(CMD_SUCCESS, out);
        // Two lines follow the status: the boot code version's two parts.
        Reply("8\r\n4\r\n", out);
        return;
    default:
        return Status(INVALID_COMMAND, out);
    }
}

void LpcIspRom::DataLine(const std::string& line, std::vector<uint8_t>& out) {
    // The sum is compared as decimal text against the bytes of this group. An empty line never
    // matches, even when the sum is 0.
    if (m_expectChecksum) {
        m_expectChecksum = false;
        uint32_t sum = 0;
        for (uint8_t byte : m_group)
            sum += byte;
        bool good = strtoul(line.c_str(), nullptr, 10) == sum && !line.empty();
        // The resend fault turns a matching checksum into RESEND as many times as it was set.
        if (good && m_resend > 0) {
            --m_resend;
            good = false;
        }
        if (good) {
            memcpy(Ram(m_writeAddress + m_written, static_cast<uint32_t>(m_group.size())), m_group.data(),
                   m_group.size());
            m_written += static_cast<uint32_t>(m_group.size());
            Reply("OK\r\n", out);
        } else {
            // On RESEND the group is dropped, and the host must send its lines again.
            Reply("RESEND\r\n", out);
        }
        m_group.clear();
        m_groupLines = 0;
        // The stage returns to Command only after a group has been accepted or refused at the end,
        // so the last checksum is always read.
        if (m_written >= m_writeCount) m_stage = Stage::Command;
        return;
    }
    if (line.empty()) return;
    // The length character's low six bits give the byte count, so a 0x60 there means zero.
    size_t n = static_cast<size_t>((line[0] - 0x20) & 0x3F);
    std::vector<uint8_t> bytes;
    // A group of four characters is decoded only while all four are present, and no more than n
    // bytes are kept.
    for (size_t at = 1; bytes.size() < n && at + 3 < line.size() + 0; at += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k)
            group = group << 6 | ((static_cast<uint32_t>(line[at + k]) - 0x20) & 0x3F);
        for (int k = 0; k < 3 && bytes.size() < n; ++k)
            bytes.push_back(static_cast<uint8_t>(group >> (16 - 8 * k)));
    }
    // A short line still counts as a line: its checksum will not match.
    if (m_written + m_group.size() + bytes.size() <= m_writeCount)
        m_group.insert(m_group.end(), bytes.begin(), bytes.end());
    ++m_groupLines;
    // A checksum is due after 20 lines, or sooner once the group completes the count. For example,
    // a W of 100 bytes expects it after lines of 45, 45 and 10 bytes.
    if (m_groupLines == kLinesPerChecksum || m_written + m_group.size() >= m_writeCount) m_expectChecksum = true;
}

} // namespace sim
