/*
 * SdpRom: the serial download ROM of an i.MX RT part, as the host sees it
 * on USB HID or on its UART.
 *
 * Commands are 16 bytes (on USB behind report ID 1): type twice, address,
 * format (access width: 0x08, 0x10 or 0x20), data count, data, all
 * big-endian. On the UART, bytes that cannot begin a command (its type
 * byte, twice) are dropped while the ROM waits for one, so a stray probe
 * does not shift every command after it; bytes sent at another rate than
 * the ROM's are noise. Every answer starts with the security mode word (USB:
 * report 3); what follows (USB: reports 4 of 64 bytes) is:
 *   READ_REGISTER   0x0101  the count of bytes asked for, read at the width asked for
 *   WRITE_REGISTER  0x0202  0x128A8A12 once written
 *   WRITE_FILE      0x0404  takes count bytes into RAM (USB: reports 2), then 0x88888888
 *   ERROR_STATUS    0x0505  the last error, 0xF0F0F0F0 when there is none
 *   WRITE_CSF       0x0606  takes count bytes like a write file, then 0x88888888
 *   DCD_WRITE       0x0A0A  takes count bytes, runs them as device configuration data, then 0x128A8A12
 *   JUMP_ADDRESS    0x0B0B  nothing more when the address holds a valid image vector table
 *   SKIP_DCD_HEADER 0x0C0C  0x900DD009; the next jump ignores the table's DCD
 *   SET_BAUDRATE    0x0D0D  0x900DD009 at the old rate; the UART runs at the data word's rate after
 * A refusal (an address outside RAM, a bad table or DCD, an unknown
 * command) answers 0x33333333 (HAB failure) and becomes the last error.
 *
 * A jump checks the image vector table at its address: tag 0xD1, length
 * 0x0020, version 0x40 to 0x45, its self pointer equal to the address,
 * its entry inside what was written, and its DCD (unless skipped) a valid
 * one inside RAM, which is run. Only then the code starts (the owner is
 * told) and the ROM leaves the bus. The part is open (no signatures).
 *
 * RAM is the DTCM up to the end of the OCRAM (0x20000000 to 0x20280000);
 * registers outside it keep what is written, but for the fuse words at
 * 0x401F4410 and 0x401F4420, which read the chip's identity.
 *
 * The class is the ROM's logic only. On USB, HidrawNode carries its
 * reports; on the UART, PacedPty carries its bytes.
 *
 * Faults (rom-fault= and the control socket's "rom-fault"):
 *   silent        the ROM answers nothing
 *   complain      the ROM sends a reply in the middle of a write file's data
 *   bad-complete  a write file ends with a status other than 0x88888888
 *   none          clears every fault
 */
#ifndef SIM_SDPROM_H
#define SIM_SDPROM_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class SdpRom {
  public:
    static constexpr uint32_t kModeOpen = 0x56787856; // security mode word: open part
    static constexpr uint32_t kWriteComplete = 0x88888888;
    static constexpr uint32_t kNoError = 0xF0F0F0F0;
    static constexpr uint32_t kWriteRegisterDone = 0x128A8A12;
    static constexpr uint32_t kAck = 0x900DD009;
    static constexpr uint32_t kFailure = 0x33333333;
    static constexpr uint32_t kRamStart = 0x20000000, kRamEnd = 0x20280000;

    // usb: replies are HID reports; else bytes on the UART (at 115200 baud
    // until a SET_BAUDRATE). The fuse words answer register reads at
    // 0x401F4410 and 0x401F4420.
    SdpRom(bool usb, uint32_t fuseLow, uint32_t fuseHigh);

    // Called when a jump starts code at that entry.
    typedef std::function<void(uint32_t entry)> Jump;
    void SetJump(Jump jump);

    // USB: one report from the host, ID first. Replies: USB reports.
    void Receive(const uint8_t* bytes, size_t count, std::vector<std::vector<uint8_t>>& replies);
    // UART: one byte at the rate the host's end had; replies: bytes.
    void ReceiveByte(uint8_t byte, uint32_t rate, std::vector<uint8_t>& out);
    // The ROM takes commands again (the part was reset): RAM and registers are lost.
    void Reset();

    bool SetFault(const std::string& fault, std::string& error);
    // Commands received, by type.
    std::map<uint16_t, int> Commands() const;
    // RAM as the host left it: count bytes from address (zero where nothing was written); false outside RAM.
    bool ReadRam(uint32_t address, uint32_t count, std::vector<uint8_t>& out) const;

  private:
    enum class Taking { Nothing, File, Dcd }; // what data bytes are for

    void Command(const uint8_t* command, std::vector<std::vector<uint8_t>>& replies);
    void Data(const uint8_t* bytes, size_t count, std::vector<std::vector<uint8_t>>& replies);
    void Answer(uint32_t word, std::vector<std::vector<uint8_t>>& replies) const;
    void Refuse(std::vector<std::vector<uint8_t>>& replies);
    void Mode(std::vector<std::vector<uint8_t>>& replies) const;
    void ReadRegister(uint32_t address, uint8_t format, uint32_t count, std::vector<std::vector<uint8_t>>& replies);
    bool WriteRegister(uint32_t address, uint8_t format, uint32_t value);
    uint32_t Word(uint32_t address) const; // RAM, a fuse word or a register
    bool RunDcd(uint32_t address, uint32_t available);
    bool CheckIvt(uint32_t address, uint32_t& entry);
    bool Written(uint32_t address, uint32_t count) const;

    const bool m_usb;
    const uint32_t m_fuse[2];
    mutable std::mutex m_lock;
    Jump m_jump;
    uint32_t m_rate = 115200;                   // UART: the ROM's rate
    std::vector<uint8_t> m_command;             // UART: a command being received
    Taking m_taking = Taking::Nothing;          // what the data in progress is for
    uint32_t m_dataStart = 0;                   // where it started
    uint32_t m_dataAddress = 0, m_dataLeft = 0; // where the next byte goes, and how many are still to come
    uint32_t m_entry = 0;                       // where the last jump started the code
    uint32_t m_error = kNoError;                // what ERROR_STATUS answers
    bool m_skipDcd = false;                     // the next jump ignores the table's DCD
    bool m_complained = false;
    std::vector<uint8_t> m_ram;               // kRamStart..kRamEnd
    std::vector<bool> m_written;              // which RAM bytes the host wrote since the reset
    std::map<uint32_t, uint32_t> m_registers; // written registers outside RAM
    std::map<uint16_t, int> m_commands;
    bool m_running = false; // jumped: the ROM no longer listens
    bool m_silent = false, m_complain = false, m_badComplete = false;
};

} // namespace sim

#endif
