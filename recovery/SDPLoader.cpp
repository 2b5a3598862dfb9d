/*
 * SDPLoader: the protocol logic of the serial download exchange; the
 * transports carry its bytes.
 */
#include "SDPLoader.h"

#include "Log.h"

namespace {

// Stores value most significant byte first in packet[at..at+3], so 0x12345678 becomes 12 34 56 78;
// the packet must already hold at + 4 bytes.
void putBE32(SDPBytes& packet, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        packet[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

} // namespace

SDPLoader::SDPLoader() {}
SDPLoader::~SDPLoader() {}

// A second transport is refused, and so is null; on false the pointer is not taken, so the caller
// still owns it.
bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
    if (m_transport || transport == nullptr) return false;
    m_transport.reset(transport);
    return true;
}

int SDPLoader::init() {
    if (!m_transport) return 1;
    return m_transport->init() ? 0 : 6;
}

// Builds the 17-byte packet: the report ID, the type in two bytes, the address, the format byte,
// and the count. Bytes 12 to 16 stay zero. A status command comes out as 01 05 05 followed by
// zeros.
SDPBytes SDPLoader::command(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
    SDPBytes packet(kPacketSize, 0);
    packet[0] = 1; // report ID of a command
    packet[1] = static_cast<uint8_t>(type >> 8);
    packet[2] = static_cast<uint8_t>(type);
    putBE32(packet, 3, address);
    packet[7] = format;
    putBE32(packet, 8, count);
    return packet;
}

// Only pads a short packet with zeros up to 17 bytes; a longer one is left as it is.
void SDPLoader::_fillCommand(SDPBytes& packet) {
    if (packet.size() < kPacketSize) packet.resize(kPacketSize, 0);
}

SDPBytes SDPLoader::_createStatusPacket() {
    return command(0x0505, 0, 0, 0);
}

SDPBytes SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t count) {
    return command(0x0404, address, 0x20, count);
}

SDPBytes SDPLoader::_createJumpPacket(uint32_t address) {
    return command(0x0B0B, address, 0, 0);
}

SDPBytes SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
    return command(0x0101, address, 0x20, 4);
}

void SDPLoader::_printBuffer(const SDPBytes& bytes) {
    if (!Log::IsActive(DEBUG_iMXSerial)) return;
    for (uint8_t byte : bytes)
        Log::log(DEBUG_iMXSerial, "%X ", byte);
    Log::log(DEBUG_iMXSerial, "\n");
}

// Any reply the transport can read a status word from counts here, whatever its value. The word
// starts at zero because the transport ORs into it.
bool SDPLoader::_expectResponse(const SDPBytes& reply) {
    uint32_t word = 0;
    return m_transport && m_transport->getDataFromBuffer(reply, 0, word);
}

bool SDPLoader::_expectSuccess(const SDPBytes& reply) {
    uint32_t word = 0;
    return m_transport && m_transport->getDataFromBuffer(reply, 0, word) && word == kWriteFileComplete;
}

bool SDPLoader::_expectAck(const SDPBytes& reply) {
    uint32_t word = 0;
    return m_transport && m_transport->getDataFromBuffer(reply, 0, word) && word == kAck;
}

// The write result is only logged. The reply gets whatever arrives within 100 ms.
void SDPLoader::exchange(const SDPBytes& packet, SDPBytes& reply) {
    long written = m_transport->writeData(packet);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
    _printBuffer(packet);
    long n = m_transport->readData(reply, 100);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(n));
    _printBuffer(reply);
}

// Tries the status command up to five times, with a fresh reply each time so bytes from a failed
// try cannot count for the next.
bool SDPLoader::_isConnectionAlive() {
    if (!m_transport) return false;
    SDPBytes packet = _createStatusPacket();
    for (int attempt = 0; attempt < 5; ++attempt) {
        SDPBytes reply;
        exchange(packet, reply);
        if (_expectResponse(reply)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

// Sends the write-file command, then the data in reports of ID 2 with up to 1024 bytes each. A
// size of 2500 goes out as 1024, 1024 and 452 bytes.
int SDPLoader::writeLoader(const uint8_t* data, size_t size, uint32_t address) {
    if (!_isConnectionAlive()) return 2;
    SDPBytes packet = _createWriteFilePacket(address, static_cast<uint32_t>(size));
    long written = m_transport->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(written));
    _printBuffer(packet);
    if (written < 0) return 4;
    int total = 0;
    size_t sent = 0;
    for (int loop = 0; sent < size; ++loop) {
        SDPBytes complaint;
        // A zero-timeout read before each report: any byte the device sends mid-transfer is taken
        // as a complaint and ends the transfer.
        long n = m_transport->readData(complaint, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(n));
        _printBuffer(complaint);
        if (n > 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return 3;
        }
        size_t chunk = size - sent < kDataPerReport ? size - sent : kDataPerReport;
        SDPBytes report;
        report.reserve(chunk + 1);
        report.push_back(2); // report ID of data
        report.insert(report.end(), data + sent, data + sent + chunk);
        written = m_transport->writeData(report);
        // A transport that cannot write any more would otherwise be fed forever.
        if (written < 0) return 4;
        total += static_cast<int>(written);
        sent += chunk;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 static_cast<ssize_t>(written), total, loop, static_cast<long>(sent),
                 static_cast<ssize_t>(report.size()));
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    SDPBytes reply;
    // The count read here is ignored; success rests only on the status word being the
    // write-file-complete value.
    m_transport->readData(reply, 100);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    if (_expectSuccess(reply)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return 0;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return 4;
}

// Sends the jump and reads the reply for 100 ms, then discards it, so the caller learns nothing of
// the outcome.
void SDPLoader::startLoader(uint32_t address) {
    if (!m_transport) return;
    SDPBytes packet = _createJumpPacket(address);
    long written = m_transport->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(written));
    _printBuffer(packet);
    SDPBytes ignored;
    m_transport->readData(ignored, 100);
}

// Results are ORed into out, which is never cleared here, so the caller must pass zero. The first
// register's word fills the low 32 bits and the second's the high 32 bits. On code 7 after the
// first read, out already holds the low half.
int SDPLoader::getFingerprint(uint64_t& out) {
    if (!_isConnectionAlive()) return 2;
    const uint32_t registers[2] = {0x401F4410, 0x401F4420};
    for (int half = 0; half < 2; ++half) {
        SDPBytes reply;
        exchange(_create4ByteReadRegisterPacket(registers[half]), reply);
        uint32_t word = 0;
        if (!m_transport->getDataFromBuffer(reply, 0, word)) return 7;
        out |= static_cast<uint64_t>(word) << (32 * half);
    }
    return 0;
}
