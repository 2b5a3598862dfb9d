/*
 * SdpRom: the serial download ROM of an i.MX RT part, as the host sees it
 * on USB HID or on its UART.
 *
 * Commands are 16 bytes (on USB behind report ID 1); on the UART, bytes that
 * cannot begin a command (its type byte, twice) are dropped while the ROM
 * waits for one, so a stray probe does not shift every command after it. The ROM answers status
 * and register reads at once with its security mode word and a 4-byte word
 * (USB: report 3, then report 4 with 64 bytes); a write file takes the
 * count of bytes that follow (USB: reports of ID 2) into RAM and then
 * answers 0x88888888; a jump to an address inside what was written starts
 * the code there (the live loader), which the owner is told of, and the
 * ROM leaves the bus.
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
    static constexpr uint32_t kAck = 0xF0F0F0F0;

    // usb: replies are HID reports; else bytes on the UART. The fuse words
    // answer register reads at 0x401F4410 and 0x401F4420.
    SdpRom(bool usb, uint32_t fuseLow, uint32_t fuseHigh);

    // Called when a jump starts code at that address (Ram() holds what was written).
    typedef std::function<void(uint32_t entry)> Jump;
    void SetJump(Jump jump);

    // USB: one report from the host, ID first; UART: the bytes that arrived.
    // Replies: USB reports, or UART bytes (one element).
    void Receive(const uint8_t* bytes, size_t count, std::vector<std::vector<uint8_t>>& replies);
    // The ROM takes commands again (the part was reset).
    void Reset();

    bool SetFault(const std::string& fault, std::string& error);
    // Commands received, by type.
    std::map<uint16_t, int> Commands() const;
    std::map<uint32_t, std::vector<uint8_t>> Ram() const;

  private:
    void Command(const uint8_t* command, std::vector<std::vector<uint8_t>>& replies);
    void Data(const uint8_t* bytes, size_t count, std::vector<std::vector<uint8_t>>& replies);
    void Answer(uint32_t word, std::vector<std::vector<uint8_t>>& replies) const;

    const bool m_usb;
    const uint32_t m_fuse[2];
    mutable std::mutex m_lock;
    Jump m_jump;
    std::vector<uint8_t> m_command;             // UART: a command being received
    uint32_t m_fileAddress = 0, m_fileLeft = 0; // a write file in progress
    uint32_t m_entry = 0;                       // where the last jump started the code
    bool m_complained = false;
    std::map<uint32_t, std::vector<uint8_t>> m_ram; // write files by address
    std::map<uint16_t, int> m_commands;
    bool m_running = false; // jumped: the ROM no longer listens
    bool m_silent = false, m_complain = false, m_badComplete = false;
};

} // namespace sim

#endif
