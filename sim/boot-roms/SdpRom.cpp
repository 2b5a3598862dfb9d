/*
 * SdpRom: the serial download command interpreter.
 */
#include "SdpRom.h"

#include <algorithm>

namespace sim {

namespace {

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void le32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool inRam(uint32_t address, uint32_t count) {
    const uint64_t start = 0x20000000, end = 0x20280000; // DTCM up to the end of OCRAM
    return address >= start && static_cast<uint64_t>(address) + count <= end;
}

bool commandStart(const std::vector<uint8_t>& bytes) {
    static const uint8_t kTypes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x0A, 0x0B, 0x0D};
    bool known = false;
    for (uint8_t type : kTypes)
        known = known || bytes[0] == type;
    return known && (bytes.size() < 2 || bytes[1] == bytes[0]);
}

} // namespace

SdpRom::SdpRom(bool usb, uint32_t fuseLow, uint32_t fuseHigh) : m_usb(usb), m_fuse{fuseLow, fuseHigh} {}

void SdpRom::SetJump(Jump jump) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_jump = std::move(jump);
}

void SdpRom::Reset() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_running = false;
    m_fileLeft = 0;
    m_command.clear();
    m_ram.clear();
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

std::map<uint32_t, std::vector<uint8_t>> SdpRom::Ram() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_ram;
}

void SdpRom::Answer(uint32_t word, std::vector<std::vector<uint8_t>>& replies) const {
    if (m_usb) {
        std::vector<uint8_t> mode = {3}, status = {4};
        le32(mode, kModeOpen);
        le32(status, word);
        status.resize(65, 0);
        replies.push_back(mode);
        replies.push_back(status);
    } else {
        std::vector<uint8_t> bytes;
        le32(bytes, kModeOpen);
        le32(bytes, word);
        replies.push_back(bytes);
    }
}

void SdpRom::Receive(const uint8_t* bytes, size_t count, std::vector<std::vector<uint8_t>>& replies) {
    Jump jump;
    uint32_t entry = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_running || count == 0) return;
        if (m_usb) {
            if (bytes[0] == 1 && count >= 17)
                Command(bytes + 1, replies);
            else if (bytes[0] == 2 && m_fileLeft > 0)
                Data(bytes + 1, count - 1, replies);
        } else {
            for (size_t i = 0; i < count && !m_running; ++i) {
                if (m_fileLeft > 0) {
                    size_t n = std::min<size_t>(count - i, m_fileLeft);
                    Data(bytes + i, n, replies);
                    i += n - 1;
                    continue;
                }
                m_command.push_back(bytes[i]);
                // A command starts with its type byte twice; bytes that cannot
                // start one (line noise, another protocol's probe) are dropped.
                while (!m_command.empty() && !commandStart(m_command))
                    m_command.erase(m_command.begin());
                if (m_command.size() == 16) {
                    Command(m_command.data(), replies);
                    m_command.clear();
                }
            }
        }
        if (m_silent) replies.clear();
        if (m_running && m_jump) {
            jump = m_jump;
            entry = m_entry;
        }
    }
    if (jump) jump(entry); // outside the lock: the owner may ask the ROM things
}

void SdpRom::Command(const uint8_t* c, std::vector<std::vector<uint8_t>>& replies) {
    uint16_t type = static_cast<uint16_t>(c[0] << 8 | c[1]);
    uint32_t address = be32(c + 2), count = be32(c + 7);
    m_commands[type]++;
    switch (type) {
    case 0x0505:
        Answer(kAck, replies);
        return;
    case 0x0101:
        Answer(address == 0x401F4410 ? m_fuse[0] : address == 0x401F4420 ? m_fuse[1] : 0, replies);
        return;
    case 0x0404:
        if (!inRam(address, count) || count == 0) {
            Answer(0x8D8D8D8D, replies); // refused at once: the host sees a complaint
            return;
        }
        m_fileAddress = address;
        m_fileLeft = count;
        m_complained = false;
        m_ram[address].assign(0, 0);
        return;
    case 0x0B0B: {
        // The code must be there: the entry lies inside something written.
        bool loaded = false;
        for (const auto& segment : m_ram)
            loaded = loaded || (address >= segment.first && address - segment.first < segment.second.size());
        if (!loaded) {
            Answer(0x8D8D8D8D, replies);
            return;
        }
        std::vector<uint8_t> mode;
        if (m_usb) mode.push_back(3);
        le32(mode, kModeOpen);
        replies.push_back(mode);
        m_running = true;
        m_entry = address;
        return;
    }
    default:
        Answer(0x8D8D8D8D, replies);
        return;
    }
}

void SdpRom::Data(const uint8_t* bytes, size_t count, std::vector<std::vector<uint8_t>>& replies) {
    size_t n = std::min<size_t>(count, m_fileLeft);
    std::vector<uint8_t>& segment = m_ram[m_fileAddress];
    segment.insert(segment.end(), bytes, bytes + n);
    m_fileLeft -= static_cast<uint32_t>(n);
    if (m_complain && !m_complained && m_fileLeft > 0) {
        m_complained = true;
        Answer(0x12345678, replies);
        return;
    }
    if (m_fileLeft == 0) Answer(m_badComplete ? 0x12345678 : kWriteComplete, replies);
}

} // namespace sim
