/*
 * SDPLoader: the host side of the serial download protocol (SDP) that the
 * boot ROM of i.MX RT parts speaks while it waits in serial download mode.
 *
 * The recovery copies a small live loader into the part's RAM with "write
 * file" commands and starts it with "jump". Every command is 16 bytes, on
 * USB behind the HID report ID 1; data follows on USB in reports of ID 2.
 * The ROM answers with its security mode word and a status word. The bytes
 * travel through one of two transports, USB HID (HID_SDPLoader) or a serial
 * port (Serial_SDPLoader).
 */
#ifndef RECOVERY_SDPLOADER_H
#define RECOVERY_SDPLOADER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

typedef std::vector<uint8_t> SDPBytes;

// How SDP bytes reach the ROM.
class SDPLoader_Interface {
  public:
    virtual ~SDPLoader_Interface() {}
    // Opens the device; true on success.
    virtual bool init() = 0;
    // Sends one packet (report ID first); the bytes written, negative on error.
    virtual long writeData(const SDPBytes& packet) = 0;
    // Appends what arrives within the timeout; the count read.
    virtual long readData(SDPBytes& out, uint32_t timeoutMs) = 0;
    // ORs the reply's status word (at index) into word; false when the reply is not one.
    virtual bool getDataFromBuffer(const SDPBytes& reply, uint32_t index, uint32_t& word) = 0;
};

class SDPLoader {
  public:
    static constexpr uint32_t kWriteFileComplete = 0x88888888;
    static constexpr uint32_t kAck = 0xF0F0F0F0;
    static constexpr size_t kPacketSize = 17; // report ID and the 16-byte command
    static constexpr size_t kDataPerReport = 1024;

    SDPLoader();
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership when no transport is set yet and this one is not null.
    bool setLoader(SDPLoader_Interface* transport);
    // 0 success, 1 no transport, 6 the device cannot be opened.
    int init();
    // 0 success, 2 no answer to the status command, 3 the device sent data
    // during the transfer, 4 no completion status.
    int writeLoader(const uint8_t* data, size_t size, uint32_t address);
    void startLoader(uint32_t address);
    // 0 success, 2 no answer, 7 a malformed register reply.
    int getFingerprint(uint64_t& out);

    bool _isConnectionAlive();
    static SDPBytes _createStatusPacket();
    static SDPBytes _createWriteFilePacket(uint32_t address, uint32_t count);
    static SDPBytes _createJumpPacket(uint32_t address);
    static SDPBytes _create4ByteReadRegisterPacket(uint32_t address);
    static void _fillCommand(SDPBytes& packet);
    bool _expectSuccess(const SDPBytes& reply);
    bool _expectResponse(const SDPBytes& reply);
    bool _expectAck(const SDPBytes& reply);
    static void _printBuffer(const SDPBytes& bytes);

  private:
    static SDPBytes command(uint16_t type, uint32_t address, uint8_t format, uint32_t count);
    // One command and its reply (read for 100 ms), both logged.
    void exchange(const SDPBytes& packet, SDPBytes& reply);

    std::unique_ptr<SDPLoader_Interface> m_transport; // owned; null until set
};

#endif
