/*
 * I2CClass: bus reads, writes, pull-ups and speed.
 */
#include "autoGen_I2CClass_CPP.h"

#include <cstring>

namespace Tavrin {
namespace Orvane {

namespace {
// A write puts its data after a five-byte header, so 23 bytes of data make a 28-byte request; both
// read and write refuse longer transfers with aErrSize before anything is sent.
const uint8_t kMaxTransfer = 23;
}

// request[0] goes out as the command and the rest as its payload; *replyLength goes in as the
// number of leading request bytes a reply must match and comes back as the reply's length.
aErr I2CClass::transfer(const uint8_t* request, uint8_t requestLength, uint8_t matchLength, uint8_t* reply,
                        uint8_t* replyLength) {
    aErr err = sendPacket(request[0], static_cast<uint8_t>(requestLength - 1), request + 1);
    if (err != aErrNone) return err;
    *replyLength = matchLength;
    err = receivePacket(request, replyLength, reply, aPACKET_MAX_DATA);
    if (err != aErrNone) return err;
    // Byte 4 is the status byte, so a reply of five bytes or fewer is aErrPacket.
    if (*replyLength <= 4) return aErrPacket;
    // For example, status 0x85 returns aErr 5.
    if (reply[4] & 0x80) return static_cast<aErr>(reply[4] & 0x7F);
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
    if (length > kMaxTransfer) return aErrSize;
    if (length && !data) return aErrParam;
    // Layout: command, index, address, length, speed, then the data from offset 5.
    uint8_t request[aPACKET_MAX_DATA] = {cmdI2C, getIndex(), address, length, m_speed};
    if (length) memcpy(request + 5, data, length);
    // The reply must echo command, index and address, and carry 0 in its fourth byte.
    const uint8_t match[] = {cmdI2C, getIndex(), address, 0};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    // The command goes separately, so only bytes 1 to 4+length are sent; with three data bytes
    // that is 7 bytes.
    aErr err = sendPacket(cmdI2C, static_cast<uint8_t>(4 + length), request + 1);
    if (err != aErrNone) return err;
    replyLength = sizeof match;
    err = receivePacket(match, &replyLength, reply, sizeof reply);
    if (err != aErrNone) return err;
    if (replyLength <= 4) return aErrPacket;
    return (reply[4] & 0x80) ? static_cast<aErr>(reply[4] & 0x7F) : aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* data) {
    if (length > kMaxTransfer) return aErrSize;
    if (!data) return aErrParam;
    // Setting bit 0 of the address is the I2C read direction bit.
    const uint8_t request[] = {cmdI2C, getIndex(), static_cast<uint8_t>(address | 1), length, m_speed};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    aErr err = transfer(request, sizeof request, 3, reply, &replyLength);
    if (err != aErrNone) return err;
    // Never more than the reply holds or the caller asked for.
    uint8_t count = reply[3];
    // reply[3] is the count returned, with the data from offset 5: a count of 4 needs a reply of
    // at least 9 bytes, and a count above length copies nothing.
    if (count > length || static_cast<size_t>(5) + count > replyLength) return aErrSize;
    memcpy(data, reply + 5, count);
    return aErrNone;
}

aErr I2CClass::setPullup(bool on) {
    // The third byte is 1 where a transfer has the address; the reply matches on the first three
    // bytes.
    const uint8_t request[] = {cmdI2C, getIndex(), 1, static_cast<uint8_t>(on ? 1 : 0)};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    return transfer(request, sizeof request, 3, reply, &replyLength);
}

aErr I2CClass::setSpeed(uint8_t speed) {
    // The code is only stored here and is sent as the fifth request byte of later reads and
    // writes.
    if (speed > 3) return aErrParam;
    m_speed = speed;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed) {
    // A null pointer is ignored and still gives aErrNone.
    if (speed) *speed = m_speed;
    return aErrNone;
}

} // namespace Orvane
} // namespace Tavrin
