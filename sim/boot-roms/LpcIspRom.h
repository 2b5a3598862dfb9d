/*
 * LpcIspRom: the serial ISP boot ROM of an LPC17xx part, as the host sees
 * it on its serial port.
 *
 * It synchronises on "?" (locking its rate to the line's rate then, as the
 * real ROM's autobaud does), echoes what it receives until "A 0", and takes
 * the ISP commands: U (unlock), A (echo), B (rate), P and E (prepare and
 * erase sectors, with the ROM's rules: erase and copy need prepared
 * sectors, and the unlock), W (uuencoded lines into RAM with a decimal
 * checksum every 20 lines), R (the same out of flash or RAM, the host
 * answering each checksum with OK or RESEND), C (copy RAM to flash: NOR
 * flash only clears bits), M (compare), I (blank check), G (start the code:
 * the ROM is left), N (the four device serial words), J (part number) and K
 * (boot code version), with the user manual's return codes. ESC aborts the
 * command in progress. RAM is the local SRAM at 0x10000000 and the AHB SRAM
 * at 0x2007C000, 32 KB each. The flash starts
 * holding the broken firmware of a bricked part (a pattern, not erased).
 *
 * The class is the ROM's logic only: bytes in, bytes out. PacedPty carries
 * them over a pseudo-terminal at the line's rate.
 *
 * Faults (the command line's rom-fault= and the control socket's "rom-fault"):
 *   resend:N          the next N checksums are answered RESEND
 *   status:L:C[:N]    the N-th command L (a letter) from now (default the next) is answered with code C
 *   silent:L          from the next command L on, the ROM answers nothing (a dead line)
 *   half-id           N answers its status and no serial words
 *   fast-flash        erase and copy take no time (for unit tests)
 *   erase-ms:N        an erase takes N ms (default 100): a slower part
 *   lines-once        a 16-byte flash line programmed a second time since its erase
 *                     is corrupted (zeroed), as on parts whose flash forbids it
 * Whatever the faults, lines programmed a second time since their erase are counted
 * (ReprogrammedLines).
 *
 * Timing: E takes 100 ms (the datasheet's erase time for a sector or for
 * consecutive sectors, which erase together) and C 1 ms per 256 bytes
 * programmed, before the status comes; a real part reads no command
 * meanwhile, so neither does this one (PacedPty holds what the host sends).
 *   noise             every byte received is answered with 64 bytes of line noise, no echo
 *   none              clears every fault
 */
#ifndef SIM_LPCISPROM_H
#define SIM_LPCISPROM_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class LpcIspRom {
  public:
    static constexpr uint32_t kFlashSize = 0x80000;
    static constexpr uint32_t kPartId = 0x26113F37; // an LPC1769

    explicit LpcIspRom(const uint32_t serialWords[4]);

    // One byte that arrived at the line's rate (bits per second); what the ROM
    // sends back goes to out. A byte at another rate than the one the ROM
    // locked to is lost, as noise.
    void Receive(uint8_t byte, uint32_t lineRate, std::vector<uint8_t>& out);
    // The rate the ROM runs at: 0 before synchronisation.
    uint32_t Rate() const;

    bool SetFault(const std::string& fault, std::string& error);
    // A power cycle. The part enters its ROM when its flash holds no valid
    // code (the vector table's first eight words must sum to 0) or its ISP
    // pin is held; else it starts that code and leaves the line (Started()).
    void Reset();
    void SetIspPinHeld(bool held);
    std::vector<uint8_t> Flash() const;
    // How long the ROM is busy with the command it just took (0 mostly); asks once.
    uint32_t TakeBusyMs();
    bool Started() const; // G left the ROM
    // Commands received by letter.
    std::map<char, int> Commands() const;

  private:
    enum class Stage { Unsynced, AwaitSynchronized, AwaitCrystal, Command, Data, ReadOut, Running };

    void Line(const std::string& line, std::vector<uint8_t>& out);
    void Command(const std::string& line, std::vector<uint8_t>& out);
    void DataLine(const std::string& line, std::vector<uint8_t>& out);
    void Reply(const std::string& text, std::vector<uint8_t>& out) const;
    void Status(int code, std::vector<uint8_t>& out) const;
    uint8_t* Ram(uint32_t address, uint32_t count);
    const uint8_t* Memory(uint32_t address, uint32_t count); // flash or RAM, or null
    void SendGroup(std::vector<uint8_t>& out);               // the next group of an R
    bool Prepared(uint32_t first, uint32_t last) const;

    mutable std::mutex m_lock;
    uint32_t m_serial[4]; // the device serial words
    Stage m_stage = Stage::Unsynced;
    uint32_t m_rate = 0;        // locked at "?"
    uint32_t m_pendingRate = 0; // B takes effect after its answer
    bool m_echo = true;         // the ROM's state after reset
    bool m_unlocked = false;
    uint32_t m_prepared = 0;              // bit per sector, cleared by E and C
    std::string m_line;                   // the line being received
    static constexpr uint32_t kLine = 16; // the flash's smallest programmable line
    std::vector<bool> m_lineProgrammed;   // per line: programmed since its last erase
    std::vector<uint8_t> m_flash;         // 512 KB
    std::vector<uint8_t> m_sram;          // 32 KB at 0x10000000
    std::vector<uint8_t> m_ahb;           // 32 KB of AHB SRAM at 0x2007C000
    uint32_t m_readAddress = 0, m_readCount = 0, m_readSent = 0, m_groupStart = 0; // an R in progress
    // A W transfer: where it writes, how much, what arrived since the last checksum.
    uint32_t m_writeAddress = 0, m_writeCount = 0, m_written = 0;
    std::vector<uint8_t> m_group;
    int m_groupLines = 0;
    bool m_expectChecksum = false;
    // Faults.
    int m_resend = 0;
    char m_statusLetter = 0;
    int m_statusCode = 0;
    int m_statusCountdown = 0; // the status fault hits when this reaches 0
    char m_silentLetter = 0;
    bool m_silent = false;
    bool m_halfId = false;
    bool m_noise = false;
    bool m_fastFlash = false;
    bool m_linesOnce = false;    // a second programming of a line corrupts it
    int m_reprogrammedLines = 0; // lines programmed again since their erase
    bool m_ispPinHeld = false;   // a reset always enters the ROM
    uint32_t m_eraseMs = 100;    // one erase of a sector or of consecutive sectors (the datasheet's t_er)
    uint32_t m_busyMs = 0;       // time the last command keeps the ROM busy
    std::map<char, int> m_commands;
};

} // namespace sim

#endif
