/*
 * NXPSerialClass: the host side of the serial in-system programming (ISP)
 * bootloader in the boot ROM of LPC17xx microcontrollers.
 *
 * The ROM speaks text commands ending in CR LF and answers each with a
 * decimal return code; data travels as uuencoded lines of 45 bytes with a
 * decimal byte-sum checksum every 20 lines. After reset the ROM echoes
 * everything it receives, until "A 0" switches that off. The class paces
 * itself by sleeping (the ROM has no flow control): a reply is read after
 * its transmission time has passed, and an empty read costs 1 ms, so every
 * wait is bounded.
 *
 * The recovery flows use it to read a bricked part's four device serial
 * words (its fingerprint), to erase the flash, to write firmware into flash
 * through a RAM buffer, and to start the new code.
 */
#ifndef RECOVERY_NXPSERIAL_H
#define RECOVERY_NXPSERIAL_H

#include <cstddef>
#include <cstdint>

#include "aError.h"

struct aStream;

struct NXPSector {
    uint32_t start;  // first address
    uint32_t size;   // bytes
    uint32_t number; // sector number
};
// The LPC17xx flash of 512 KB: 16 sectors of 4 KB, then 14 of 32 KB, and a terminator.
extern const NXPSector NXP_LPC17XX_sectors[31];

class NXPSerialClass {
  public:
    static constexpr int MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz, announced during synchronisation
    static constexpr int MAX_BYTES_PER_LINE = 45;
    static constexpr int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000; // RAM buffer for flash copies
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    aErr Connect(const char* port, uint32_t baud);
    aErr Disconnect();

    aErr Sync();
    aErr Unlock();
    aErr SetEcho(bool on);
    aErr SetBaudRate(uint32_t baud);
    aErr Prepare(uint32_t first, uint32_t last);
    aErr Erase(uint32_t first, uint32_t last);
    aErr Write(uint32_t address, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
    aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    aErr ExecuteFrom(uint32_t address);
    aErr GetDeviceID();
    aErr GetPartNumber(int64_t* part);
    aErr GetBootLoaderVersion(uint8_t* major, uint8_t* minor);

    const uint32_t* DeviceSerial() const { return m_deviceSerial; }
    bool Echo() const { return m_echo; }
    uint32_t BaudRate() const { return m_baudRate; }

    static const char* GetErrorText(const char* line);
    static uint32_t CopyLength(uint32_t n);
    static uint32_t SectorFromAddress(uint32_t address);
    static uint32_t sum(const uint8_t* bytes, size_t count);
    static char uuchar(uint32_t v);
    // Writes the uuencoded line of n (at most 45) bytes and its terminator; returns n.
    static size_t uuencode(char* out, const uint8_t* bytes, size_t n);
    // Decodes one line into at most capacity bytes; returns the line's byte count (0 when it does not fit).
    static size_t uudecode(uint8_t* buffer, size_t capacity, const char* line);
    static uint32_t WAIT_TIME_MS(uint32_t n, uint32_t baud);
    // The port rate Connect opens for a requested baud rate.
    static uint32_t PortRate(uint32_t baud);
    // The return code of a status line: the decimal number before its CR LF.
    // False when the line holds no number.
    static bool ParseStatus(const char* line, long* code);

  private:
    aErr Send(const char* text, bool readEcho);
    aErr SendCommand(const char* text, int waitMs);
    aErr GetEcho(const uint8_t* expected, size_t count, size_t* matched);
    aErr GetLine(char* buffer, size_t size, size_t* length, int tries);
    aErr Response(char* buffer, size_t size, size_t* length, const char* expected, size_t count);
    // Reads a status line; true when it reads code 0.
    // extraMs: what the command itself takes on the part (an erase, a copy) beyond the line.
    bool StatusOk(char* line, size_t size, int extraMs = 0);
    // Sends a command and judges its status line; names the code for the commands that log it.
    aErr Command(const char* text, bool nameError, int extraMs = 0);
    // Sync's way back to a ROM that was synchronised by an earlier run.
    aErr Resynchronise();
    // Sends text, reads what comes back for a moment: the status number of its last line.
    bool TrailingStatus(const char* text, long* code);
    aErr ReadByte(uint8_t* byte);
    void Trace(unsigned package, const char* head, const uint8_t* bytes, size_t count);

    aStream* m_stream = nullptr; // the serial port, null when not connected
    bool m_echo = true;          // the ROM echoes what it receives (its state after reset)
    uint32_t m_baudRate = 0;     // the rate of the open port
    char m_portName[2048] = {};  // the port last connected
    uint32_t m_deviceSerial[4] = {0, 0, 0, 0};
};

#endif
