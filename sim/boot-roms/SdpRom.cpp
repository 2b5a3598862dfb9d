/*
 * SdpRom: the serial download command interpreter.
 */
#include "SdpRom.h"

#include <algorithm>

namespace sim {

namespace {

const uint32_t kFuseLow = 0x401F4410, kFuseHigh = 0x401F4420;
const uint32_t kDcdMaxBytes = 1768; // the largest DCD the ROM takes
const uint32_t kMaxReadBytes = 0x280000;

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

uint32_t be16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

void le32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool inRam(uint32_t address, uint32_t count) {
    return address >= SdpRom::kRamStart && static_cast<uint64_t>(address) + count <= SdpRom::kRamEnd;
}

bool commandStart(const std::vector<uint8_t>& bytes) {
    static const uint8_t kTypes[] = {0x01, 0x02, 0x04, 0x05, 0x06, 0x0A, 0x0B, 0x0C, 0x0D};
    bool known = false;
    for (uint8_t type : kTypes)
        known = known || bytes[0] == type;
    return known && (bytes.size() < 2 || bytes[1] == bytes[0]);
}

int width(uint8_t format) {
    return format == 0x08 ? 1 : format == 0x10 ? 2 : format == 0x20 ? 4 : 0;
}

} // namespace

SdpRom::SdpRom(bool usb, uint32_t fuseLow, uint32_t fuseHigh)
    : m_usb(usb), m_fuse{fuseLow, fuseHigh}, m_ram(kRamEnd - kRamStart, 0), m_written(kRamEnd - kRamStart, false) {}

void SdpRom::SetJump(Jump jump) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_jump = std::move(jump);
}

void SdpRom::Reset() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_running = false;
    m_taking = Taking::Nothing;
    m_dataLeft = 0;
    m_command.clear();
    std::fill(m_ram.begin(), m_ram.end(), 0);
    std::fill(m_written.begin(), m_written.end(), false);
    m_registers.clear();
    m_error = kNoError;
    m_skipDcd = false;
    m_rate = 115200;
}

bool SdpRom::SetFault(const std::string& fault, std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (fault == "none")
        m_silent = m_complain = m_badComplete = false;
    else if (fault == "silent")
        m_silent = true;
    else if (fault == "complain")
        m_complain = true;
    else if (fault == "bad-complete")
        m_badComplete = true;
    else {
        error = "unknown ROM fault '" + fault + "'";
        return false;
    }
    return true;
}

std::map<uint16_t, int> SdpRom::Commands() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_commands;
}

bool SdpRom::ReadRam(uint32_t address, uint32_t count, std::vector<uint8_t>& out) const {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!inRam(address, count)) return false;
    auto from = m_ram.begin() + (address - kRamStart);
    out.assign(from, from + count);
    return true;
}

void SdpRom::Mode(std::vector<std::vector<uint8_t>>& replies) const {
    std::vector<uint8_t> mode;
    if (m_usb) mode.push_back(3);
    le32(mode, kModeOpen);
    replies.push_back(mode);
}

void SdpRom::Answer(uint32_t word, std::vector<std::vector<uint8_t>>& replies) const {
    Mode(replies);
    std::vector<uint8_t> status;
    if (m_usb) status.push_back(4);
    le32(status, word);
    if (m_usb) status.resize(65, 0);
    replies.push_back(status);
}

void SdpRom::Refuse(std::vector<std::vector<uint8_t>>& replies) {
    m_error = kFailure;
    Answer(kFailure, replies);
}

void SdpRom::Receive(const uint8_t* bytes, size_t count, std::vector<std::vector<uint8_t>>& replies) {
    Jump jump;
    uint32_t entry = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_running || count == 0 || !m_usb) return;
        if (bytes[0] == 1 && count >= 17)
            Command(bytes + 1, replies);
        else if (bytes[0] == 2 && m_dataLeft > 0)
            Data(bytes + 1, count - 1, replies);
        if (m_silent) replies.clear();
        if (m_running && m_jump) {
            jump = m_jump;
            entry = m_entry;
        }
    }
    if (jump) jump(entry); // outside the lock: the owner may ask the ROM things
}

void SdpRom::ReceiveByte(uint8_t byte, uint32_t rate, std::vector<uint8_t>& out) {
    Jump jump;
    uint32_t entry = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_running || m_usb) return;
        if (rate != m_rate) { // at another rate the ROM sees only noise: a command in progress is lost
            m_command.clear();
            return;
        }
        std::vector<std::vector<uint8_t>> replies;
        if (m_dataLeft > 0) {
            Data(&byte, 1, replies);
        } else {
            m_command.push_back(byte);
            // A command starts with its type byte twice; bytes that cannot
            // start one (line noise, another protocol's probe) are dropped.
            while (!m_command.empty() && !commandStart(m_command))
                m_command.erase(m_command.begin());
            if (m_command.size() == 16) {
                std::vector<uint8_t> command;
                command.swap(m_command);
                Command(command.data(), replies);
            }
        }
        if (!m_silent)
            for (const auto& reply : replies)
                out.insert(out.end(), reply.begin(), reply.end());
        if (m_running && m_jump) {
            jump = m_jump;
            entry = m_entry;
        }
    }
    if (jump) jump(entry);
}

uint32_t SdpRom::Word(uint32_t address) const {
    if (address == kFuseLow) return m_fuse[0];
    if (address == kFuseHigh) return m_fuse[1];
    if (inRam(address, 4)) {
        const uint8_t* p = &m_ram[address - kRamStart];
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    auto it = m_registers.find(address);
    return it == m_registers.end() ? 0 : it->second;
}

void SdpRom::ReadRegister(uint32_t address, uint8_t format, uint32_t count,
                          std::vector<std::vector<uint8_t>>& replies) {
    int bytes = width(format);
    if (bytes == 0 || count == 0 || count > kMaxReadBytes) {
        Refuse(replies);
        return;
    }
    // Read access by access at the width asked for, little-endian as the part stores them.
    std::vector<uint8_t> data;
    data.reserve(count);
    for (uint32_t at = address; data.size() < count; at += static_cast<uint32_t>(bytes)) {
        uint32_t aligned = at & ~3u, shift = 8 * (at & 3u);
        uint32_t word = Word(aligned) >> shift;
        for (int k = 0; k < bytes && data.size() < count; ++k)
            data.push_back(static_cast<uint8_t>(word >> (8 * k)));
    }
    Mode(replies);
    if (!m_usb) {
        replies.push_back(data);
        return;
    }
    for (size_t at = 0; at < data.size(); at += 64) {
        std::vector<uint8_t> report(65, 0);
        report[0] = 4;
        std::copy(data.begin() + static_cast<long>(at),
                  data.begin() + static_cast<long>(std::min(data.size(), at + 64)), report.begin() + 1);
        replies.push_back(report);
    }
}

bool SdpRom::WriteRegister(uint32_t address, uint8_t format, uint32_t value) {
    int bytes = width(format);
    if (bytes == 0 || address % static_cast<uint32_t>(bytes)) return false;
    if (address == kFuseLow || address == kFuseHigh) return true; // fuse shadows do not change here
    if (inRam(address, static_cast<uint32_t>(bytes))) {
        for (int k = 0; k < bytes; ++k) {
            m_ram[address - kRamStart + static_cast<uint32_t>(k)] = static_cast<uint8_t>(value >> (8 * k));
            m_written[address - kRamStart + static_cast<uint32_t>(k)] = true;
        }
        return true;
    }
    uint32_t aligned = address & ~3u, shift = 8 * (address & 3u);
    uint32_t mask = bytes == 4 ? 0xFFFFFFFFu : ((1u << (8 * bytes)) - 1) << shift;
    uint32_t& word = m_registers[aligned];
    word = (word & ~mask) | ((value << shift) & mask);
    return true;
}

bool SdpRom::Written(uint32_t address, uint32_t count) const {
    if (!inRam(address, count)) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (!m_written[address - kRamStart + i]) return false;
    return true;
}

// Device configuration data: a header (tag 0xD2, length, version 0x40 to 0x45)
// and commands: write data (0xCC), check data (0xCF, taken as met), NOP (0xC0).
bool SdpRom::RunDcd(uint32_t address, uint32_t available) {
    if (!inRam(address, 4)) return false;
    const uint8_t* dcd = &m_ram[address - kRamStart];
    uint32_t length = be16(dcd + 1);
    if (dcd[0] != 0xD2 || dcd[3] < 0x40 || dcd[3] > 0x45 || length < 4 || length > kDcdMaxBytes || length > available ||
        !inRam(address, length))
        return false;
    for (uint32_t at = 4; at < length;) {
        const uint8_t* c = dcd + at;
        if (at + 4 > length) return false;
        uint32_t size = be16(c + 1);
        if (size < 4 || at + size > length) return false;
        if (c[0] == 0xCC) {
            int bytes = c[3] & 7;
            bool maskOnly = c[3] & 0x08, set = c[3] & 0x10;
            if ((bytes != 1 && bytes != 2 && bytes != 4) || (size - 4) % 8) return false;
            uint8_t format = static_cast<uint8_t>(8 * bytes);
            for (uint32_t pair = 4; pair < size; pair += 8) {
                uint32_t target = be32(c + pair), value = be32(c + pair + 4);
                if (maskOnly) {
                    uint32_t old = Word(target & ~3u) >> (8 * (target & 3u));
                    value = set ? (old | value) : (old & ~value);
                }
                if (!WriteRegister(target, format, value)) return false;
            }
        } else if (c[0] != 0xCF && c[0] != 0xC0) {
            return false;
        }
        at += size;
    }
    return true;
}

bool SdpRom::CheckIvt(uint32_t address, uint32_t& entry) {
    if (!Written(address, 32)) return false;
    const uint8_t* ivt = &m_ram[address - kRamStart];
    if (ivt[0] != 0xD1 || be16(ivt + 1) != 0x20 || ivt[3] < 0x40 || ivt[3] > 0x45) return false;
    if (Word(address + 20) != address) return false; // self
    entry = Word(address + 4);
    if (!Written(entry & ~1u, 2)) return false; // a Thumb entry: its first instruction must be there
    uint32_t dcd = Word(address + 12);
    if (dcd != 0 && !m_skipDcd) {
        if (!Written(dcd, 4)) return false;
        if (!RunDcd(dcd, kRamEnd - dcd)) return false;
    }
    return true;
}

void SdpRom::Command(const uint8_t* c, std::vector<std::vector<uint8_t>>& replies) {
    uint16_t type = static_cast<uint16_t>(c[0] << 8 | c[1]);
    uint32_t address = be32(c + 2), count = be32(c + 7), data = be32(c + 11);
    uint8_t format = c[6];
    m_commands[type]++;
    switch (type) {
    case 0x0505:
        Answer(m_error, replies);
        return;
    case 0x0101:
        ReadRegister(address, format, count, replies);
        return;
    case 0x0202:
        if (!WriteRegister(address, format, data)) {
            Refuse(replies);
            return;
        }
        Answer(kWriteRegisterDone, replies);
        return;
    case 0x0404:
    case 0x0606:
    case 0x0A0A:
        if (!inRam(address, count) || count == 0 || (type == 0x0A0A && count > kDcdMaxBytes)) {
            Refuse(replies); // refused at once: the host sees a complaint
            return;
        }
        m_taking = type == 0x0A0A ? Taking::Dcd : Taking::File;
        m_dataStart = m_dataAddress = address;
        m_dataLeft = count;
        m_complained = false;
        return;
    case 0x0B0B: {
        uint32_t entry = 0;
        if (!CheckIvt(address, entry)) {
            Refuse(replies);
            return;
        }
        Mode(replies);
        m_skipDcd = false;
        m_running = true;
        m_entry = entry;
        return;
    }
    case 0x0C0C:
        m_skipDcd = true;
        Answer(kAck, replies);
        return;
    case 0x0D0D: {
        static const uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200};
        bool known = false;
        for (uint32_t rate : kRates)
            known = known || rate == data;
        if (!known) {
            Refuse(replies);
            return;
        }
        Answer(kAck, replies); // at the old rate
        if (!m_usb) m_rate = data;
        return;
    }
    default:
        Refuse(replies);
        return;
    }
}

void SdpRom::Data(const uint8_t* bytes, size_t count, std::vector<std::vector<uint8_t>>& replies) {
    size_t n = std::min<size_t>(count, m_dataLeft);
    uint32_t at = m_dataAddress - kRamStart;
    std::copy(bytes, bytes + n, m_ram.begin() + at);
    std::fill(m_written.begin() + at, m_written.begin() + at + static_cast<long>(n), true);
    m_dataAddress += static_cast<uint32_t>(n);
    m_dataLeft -= static_cast<uint32_t>(n);
    if (m_complain && !m_complained && m_dataLeft > 0) {
        m_complained = true;
        Answer(0x12345678, replies);
        return;
    }
    if (m_dataLeft > 0) return;
    Taking taking = m_taking;
    m_taking = Taking::Nothing;
    if (taking == Taking::Dcd) {
        if (RunDcd(m_dataStart, m_dataAddress - m_dataStart))
            Answer(kWriteRegisterDone, replies);
        else
            Refuse(replies);
        return;
    }
    Answer(m_badComplete ? 0x12345678 : kWriteComplete, replies);
}

} // namespace sim
