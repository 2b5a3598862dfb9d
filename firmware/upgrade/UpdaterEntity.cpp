/*
 * UpdaterEntity: requests and replies of the upgrade protocol.
 */
#include "UpdaterEntity.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "Log.h"
#include "UpdaterDisplayInterface.h"
#include "aTime.h"
#include "aUEI.h"
#include "autoGen_SystemClass_CPP.h"

using Tavrin::Orvane::Module;
using Tavrin::Orvane::SystemClass;

namespace {

const uint32_t kDefaultSerial = 0xDEADDEAD; // what a device without a programmed serial number reports
const int kReconnectAttempts = 5;

// Most significant byte first: 12 34 56 78 gives 0x12345678.
uint32_t bigEndian32(const uint8_t* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

} // namespace

// ueiDataSupported starts false on each init; CheckUEIDataSupport is the only method that sets it.
void UpdaterEntity::init(Module* device, uint8_t index, bool sum, bool throughRouter) {
    EntityClass::init(device, cmdUPGRADE, index);
    module = device;
    checkSum = sum;
    indirect = throughRouter;
    ueiDataSupported = false;
}

// data[0] carries the sub-command and the payload follows it; unused bytes stay zero. Payloads
// above aPACKET_MAX_DATA - 2 bytes are refused before anything is sent.
aErr UpdaterEntity::send(uint8_t sub, const uint8_t* bytes, uint8_t count) {
    uint8_t data[aPACKET_MAX_DATA] = {sub};
    if (count > aPACKET_MAX_DATA - 2) return aErrParam;
    if (count) std::copy(bytes, bytes + count, data + 1);
    // Replies that came after their request gave up must not answer this one.
    const uint8_t upgrade = cmdUPGRADE;
    dropPackets(&upgrade, 1);
    return sendPacket(cmdUPGRADE, static_cast<uint8_t>(count + 1), data);
}

// length goes in as the number of match bytes and, as the callers read it, comes back as the
// reply's length. The reply's own fields start at reply[2], after the command and sub-command
// bytes.
aErr UpdaterEntity::await(uint8_t sub, uint8_t* reply, uint8_t* length, uint8_t minLength, uint8_t maxLength) {
    const uint8_t match[2] = {cmdUPGRADE, sub};
    *length = sizeof match;
    return receivePacket(match, length, reply, aPACKET_MAX_DATA, minLength, maxLength);
}

// vsnprintf cuts the text at 255 characters. m_failure holds only the latest failure, and
// returning err lets callers write return fail(...).
aErr UpdaterEntity::fail(aErr err, const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    m_failure = text;
    if (module && !module->isConnected()) m_failure += " (the link was lost)";
    return err;
}

aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    aErr err = send(val_UPGRADE_INIT);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
        return fail(err, "INIT could not be sent");
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    if ((err = await(val_UPGRADE_INIT, reply, &length)) != aErrNone) return fail(err, "INIT not answered");
    // A valid reply needs at least six bytes, with the load base in reply[2..5]. The base is only
    // logged.
    if (length <= 5) return fail(aErrPacket, "INIT answered with %d data bytes", length);
    uint32_t base = bigEndian32(reply + 2);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* data, size_t length, uint8_t flags, uint16_t* blockSize) {
    // A block shorter than its address word has no payload to prepare for.
    if (!data || length < 4 || !blockSize) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
             *blockSize);
    uint32_t address = bigEndian32(data);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
             data[0], data[1], data[2], data[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));
    const uint8_t request[5] = {flags, data[0], data[1], data[2], data[3]};
    aErr err = send(val_UPGRADE_PREPARE, request, sizeof request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
        return fail(err, "PREPARE could not be sent");
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    // The reply must be 4 to 6 bytes long, with its status in reply[2]; only a zero status is an
    // acceptance.
    if ((err = await(val_UPGRADE_STATUS, reply, &replyLength, 4, 6)) != aErrNone)
        return fail(err, "PREPARE not answered");
    if (reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return fail(aErrInvalidOption, "PREPARE refused with status %d", reply[2]);
    }
    if (replyLength < 5) return fail(aErrPacket, "PREPARE answered without a block size");
    // The block size is big-endian in reply[3] and reply[4], so 0x02 0x00 gives 512.
    uint16_t size = static_cast<uint16_t>((reply[3] << 8) | reply[4]);
    // A block size of 0 would never move the transfer on.
    if (size == 0) return fail(aErrSize, "PREPARE announced block size 0");
    *blockSize = size;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", size);
    return aErrNone;
}

aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    aErr err = send(val_UPGRADE_LOAD);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
        return fail(err, "LOAD could not be sent");
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    // After a first silence the device is reconnected, with 500 ms between attempts, and waited
    // for once more.
    if (await(val_UPGRADE_LOAD, reply, &length) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // The device may drop its link while it starts the loader.
    if ((err = _reconnect(500)) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
                 aError_GetErrorText(err));
        return fail(aErrTimeout, "LOAD not answered, and the device not found again");
    }
    if ((err = await(val_UPGRADE_LOAD, reply, &length)) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return fail(aErrTimeout, "LOAD not answered");
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, size_t length) {
    // The first four bytes are the address and are not sent. The rest goes as one block with its
    // own counter.
    if (!data || length < 4) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", bigEndian32(data),
             static_cast<int>(length - 4));
    uint32_t counter = 0;
    return _block_transfer(data + 4, length - 4, &counter);
}

// This returns once every byte is acknowledged and, when checkSum is set, once the device's sum
// matches. sum wraps at 32 bits: bytes 01 02 FF give 0x102.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, size_t length, uint32_t* counter) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    size_t remaining = length;
    aErr err = aErrNone;
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    if (ueiDataSupported) {
        if ((err = _block_transfer_uei_helper(data, length, counter, &sum)) != aErrNone) return err;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
    } else {
        const uint8_t* at = data;
        int resends = 0;
        while (remaining && err == aErrNone) {
            uint8_t chunk = static_cast<uint8_t>(std::min(remaining, kChunk));
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", chunk);
            if ((err = send(val_UPGRADE_DATA, at, chunk)) != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
                return fail(err, "DATA could not be sent");
            }
            if (await(val_UPGRADE_DATA, reply, &replyLength) != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = fail(aErrPacket, "DATA not answered after %d of %d bytes", static_cast<int>(length - remaining),
                           static_cast<int>(length));
                break;
            }
            // The device echoes the chunk's byte count in reply[2]. On a mismatch the same chunk
            // is sent again without advancing at; a mismatch beyond kMaxResends in a row sets err,
            // which ends the loop.
            if (replyLength < 3 || reply[2] != chunk) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                         replyLength < 3 ? -1 : reply[2], chunk);
                // The same chunk again, a bounded number of times.
                if (++resends > kMaxResends)
                    err = fail(aErrPacket, "DATA acknowledged with the wrong count %d times", resends);
                continue;
            }
            // The count is reset here, so the bound applies to mismatches in a row for one chunk.
            resends = 0;
            // Only acknowledged chunks are added, so a chunk that is sent again is counted once.
            for (uint8_t i = 0; i < chunk; ++i)
                sum += at[i];
            at += chunk;
            remaining -= chunk;
            (*counter)++;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", chunk,
                     static_cast<int>(remaining), static_cast<int>(length));
        }
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
             static_cast<int>(length));
    // After a failure, or with checkSum false, no SUM is requested.
    if (err != aErrNone || !checkSum) return err;

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    send(val_UPGRADE_SUM);
    // The reply must be at least seven bytes long: the status in reply[2] and the device's sum,
    // big-endian, in reply[3..6].
    if (await(val_UPGRADE_STATUS, reply, &replyLength, 7) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return fail(aErrPacket, "SUM not answered");
    }
    uint32_t deviceSum = bigEndian32(reply + 3);
    if (reply[2] == 0 && deviceSum == sum) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", reply[2], sum,
                 deviceSum, static_cast<int>(*counter));
        return aErrNone;
    }
    Log::log(DEBUG_Always, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", reply[2], sum, deviceSum);
    // A non-zero status is reported before any difference in the sums.
    if (reply[2] != 0) return fail(aErrInvalidOption, "SUM refused with status %d", reply[2]);
    return fail(aErrInvalidOption, "the device's sum %08X is not the host's %08X", deviceSum, sum);
}

aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, size_t length, uint32_t* counter, uint32_t* sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
             static_cast<int>(length));
    // The whole block goes in one setUEIBytes call. Its byte sum is added to the caller's sum, and
    // the counter is set to 1.
    aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
        return fail(err, "the byte array of %d bytes was not taken", static_cast<int>(length));
    }
    for (size_t i = 0; i < length; ++i)
        *sum += data[i];
    *counter = 1;
    return aErrNone;
}

aErr UpdaterEntity::CheckUEIDataSupport() {
    // Without a module this returns aErrConnection. The flag is set only on success and is not
    // cleared here, so later transfers keep the byte-array path until the next init.
    aErr err = module ? module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, ueiOPTION_SET) : aErrConnection;
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
    if (err == aErrNone) ueiDataSupported = true;
    return err;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (!module) return aErrConnection;
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    aErr err = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), err);
    if (err != aErrNone) return err;
    // When that top bit is clear, the call succeeds without touching the link.
    if (!(features & 0x80000000u)) return aErrNone;
    Tavrin::Orvane::Link* link = module->getLink();
    return link ? link->enablePooledPackets(true) : aErrConnection;
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, size_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
    if (!data || length < 4) return aErrParam;
    if (blockSize == 0) return aErrSize;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", bigEndian32(data),
             static_cast<int>(length - 4));
    const uint8_t* at = data + 4;
    size_t remaining = length - 4;
    uint32_t counter = 0;
    aErr err = aErrNone;
    display.display_progress(true);
    while (remaining && err == aErrNone) {
        // Each piece is at most blockSize, itself a uint16_t, so the cast for FirmwareWrite keeps
        // its value. Each piece is sent and then written, and a failed write ends the loop through
        // err.
        size_t piece = std::min<size_t>(remaining, blockSize);
        if ((err = _block_transfer(at, piece, &counter)) != aErrNone) break;
        at += piece;
        remaining -= piece;
        counter++;
        // The four address bytes count in both terms. With length 1028 and blockSize 512, progress
        // is 516/1028, about 0.5, after the first piece and 1.0 after the second.
        display.update_progress(static_cast<double>(length - remaining) / static_cast<double>(length), nullptr);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 static_cast<int>(piece), static_cast<int>(remaining), static_cast<int>(length));
        err = FirmwareWrite(static_cast<uint16_t>(piece));
    }
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
             static_cast<int>(length));
    if (err != aErrNone) Log::log(DEBUG_Always, "NETWORK: Failed to transfer firmware\n");
    return err;
}

aErr UpdaterEntity::FirmwareWrite(uint16_t count) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", count);
    // The count is sent big-endian, so 512 goes as 02 00.
    const uint8_t request[2] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    aErr err = send(val_UPGRADE_WRITE, request, sizeof request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, aError_GetErrorText(err));
        return fail(err, "WRITE could not be sent");
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    // The reply may be 2 or 3 bytes long; the status byte reply[2] must be present and zero.
    bool answered = await(val_UPGRADE_STATUS, reply, &length, 2, 3) == aErrNone;
    if (!answered || length < 3 || reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        if (!answered) return fail(aErrInvalidOption, "WRITE not answered");
        // A reply too short to hold its status is malformed, not a refusal.
        if (length < 3) return fail(aErrPacket, "WRITE answered without a status");
        return fail(aErrInvalidOption, "WRITE refused with status %d", reply[2]);
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    aErr result = send(val_UPGRADE_REBOOT);
    if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    // A directly attached device shows that it rebooted by dropping its link;
    // one that never does is not waited for without end. A link that made its
    // connection again by itself (a device back within moments) counts its
    // drop, so even the shortest one is seen.
    Tavrin::Orvane::Link* link = module ? module->getLink() : nullptr;
    // The drop count is read before the wait, so any change means the link dropped after REBOOT.
    uint32_t drops = link ? link->getDrops() : 0;
    uint64_t start = aTime_GetMSTicks();
    // The wait ends on a disconnect, on a new drop, on the m_rebootDropMs timeout, or, when
    // indirect, after a single 250 ms pass. A failed send is kept as the result, but the wait
    // still runs.
    while (module && module->isConnected() && !(link && link->getDrops() != drops)) {
        if (aTime_GetMSTicks() - start >= static_cast<uint64_t>(m_rebootDropMs)) {
            Log::log(DEBUG_Always, "NETWORK: The device did not drop its link within %d ms of REBOOT\n",
                     m_rebootDropMs);
            result = fail(aErrTimeout, "the device did not restart within %d ms of REBOOT", m_rebootDropMs);
            break;
        }
        aTime_MSSleep(250);
        display.update_spinner(true, "Verifying Update");
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        if (indirect) break;
    }
    display.update_spinner(false, "Verifying Update");
    return result;
}

aErr UpdaterEntity::_reconnect(int delayMs) {
    // module is used without a check here, so init must have set it.
    module->disconnect();
    aErr err = aErrConnection;
    // Up to five reconnects are tried, with delayMs after each failure; at 500 ms that is up to
    // 2.5 s before the default-serial attempts.
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt, kReconnectAttempts);
        if ((err = module->reconnect()) == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", delayMs);
        aTime_MSSleep(delayMs);
    }
    // A loader back as the default serial number is this device only at the
    // device's own USB place: one elsewhere is another unit's, never written.
    linkSpec loader{};
    if (module->getLinkSpecifier(&loader) != aErrNone || loader.type != USB || loader.t.usb.depth == 0) {
        Log::log(DEBUG_Network, "NETWORK: The device's USB place is unknown: no DEFAULT sn loader is taken for it\n");
        return err;
    }
    // The spec keeps the device's USB place; only its serial numbers are replaced.
    loader.serialNumber = kDefaultSerial;
    loader.t.usb.usbId = kDefaultSerial;
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt,
                 kReconnectAttempts);
        // Each attempt drops any link first, so every connectFromSpec starts from none.
        module->disconnect();
        if ((err = module->connectFromSpec(loader)) == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", delayMs);
        aTime_MSSleep(delayMs);
    }
    // This is the error of the last attempt made.
    return err;
}
