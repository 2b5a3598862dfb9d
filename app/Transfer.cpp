/*
 * The transfer stages of a firmware update.
 */
#include "Transfer.h"

#include <cerrno>
#include <cstdlib>

#include "Log.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "aDefs.h"
#include "autoGen_SystemClass_CPP.h"

using Tavrin::Orvane::Module;
using Tavrin::Orvane::SystemClass;

namespace flow {

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::Info;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::Error;
// Five tries apply to INIT, to each loader block and to each firmware block.
const int kTries = 5;      // tries of one block (and of INIT)
// The reconnect count is for the whole firmware stage, not per block.
const int kReconnects = 3; // lost links found again during one firmware stage

} // namespace

// A type with no blocks passes; each block must be at least 4 bytes long to hold its load address.
bool _blocks_addressed(const DezeFile& image, BLOCK_TYPE type) {
    for (const DezeBlock& block : image.FindBlocks(type))
        if (block.length < 4) {
            Log::log(DEBUG_Updater, "A %s block of %u bytes has no load address.\n",
                     type == BLOCK_LOADER ? "loader" : "firmware", block.length);
            return false;
        }
    return true;
}

bool _image_is_transferable(const DezeFile& image) {
    if (image.FindBlocks(BLOCK_FIRMWARE).empty()) {
        Log::log(DEBUG_Updater, "The image holds no firmware blocks.\n");
        return false;
    }
    // Both checks come before the payload sum, so the subtraction of 4 below cannot wrap.
    if (!_blocks_addressed(image, BLOCK_LOADER) || !_blocks_addressed(image, BLOCK_FIRMWARE)) return false;
    // Blocks that are only their load address would write nothing, and the
    // update would still report success.
    size_t payload = 0;
    // Example: firmware blocks of 4 and 260 bytes give a payload of 256; blocks of 4 and 4 give 0
    // and the image is refused.
    for (const DezeBlock& block : image.FindBlocks(BLOCK_FIRMWARE))
        payload += block.length - 4;
    if (payload == 0) {
        Log::log(DEBUG_Updater, "The image's firmware blocks hold no bytes to write.\n");
        return false;
    }
    return true;
}

bool _validate_dezefile(UpdaterDisplayInterface& display, const DezeFile& image, Module& module, uint32_t serial,
                        uint32_t answersAs) {
    // With 0, the device must report serial; otherwise it may report either answersAs or serial.
    if (answersAs == 0) answersAs = serial;
    if (image.BlockCount() == 0) return false;
    // A serialized image skips the serial number check against the image; an unserialized one must
    // name serial.
    if (!image.IsSerialized() && !image.ValidateSerialNumber(serial)) return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t read = 0;
    aErr err = system.getSerialNumber(&read);
    // A serial number that could not be read matches nothing.
    // A loader answering as the default serial number may still know the device's.
    if (err != aErrNone || (read != answersAs && read != serial)) {
        Log::log(DEBUG_Updater, "Deze serial number and connected device don't match (%d).\n", err);
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    // A getModel failure also fails this check; the message then shows the name for model 0.
    if (err != aErrNone || !image.ValidateModel(name)) {
        display.message(kError, "Connected device model and Deze file model do not match [%s] (%d)", name, err);
        return false;
    }
    return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const DezeFile& image) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    // A late or lost reply costs a try, not the update.
    aErr err = aErrNone;
    // err keeps the last INIT result, so after five failures it is the fifth error that is
    // reported.
    for (int attempt = 1; attempt <= kTries; ++attempt)
        if ((err = entity.LoaderInit()) == aErrNone) break;
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
        display.message(kError, "Update failed at loader INIT: %s [%d, %s]", entity.LastFailure().c_str(), err,
                        aError_GetErrorText(err));
        return err;
    }
    display.message(kInfo, "Transferring loader to device");
    std::vector<DezeBlock> blocks = image.FindBlocks(BLOCK_LOADER);
    display.display_progress(true);
    int sent = 0, total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const DezeBlock& block = blocks[i];
        for (int attempt = 1; attempt <= kTries; ++attempt) {
            display.message(kInfo, "Transferring loader block %d of %d, %d bytes", static_cast<int>(i + 1),
                            static_cast<int>(blocks.size()), static_cast<int>(block.length));
            if (attempt > 1) display.message(kInfo, "  Retry %d", attempt - 1);
            uint16_t blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
            // A timed-out prepare still goes on to the transfer; any other prepare error uses up
            // the try without sending.
            if (err != aErrNone && err != aErrTimeout) {
                Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
                continue;
            }
            err = entity.LoaderTransfer(block.data, block.length);
            if (err == aErrNone) break;
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
        }
        // err here is the last try's result, whether that try stopped at prepare or at transfer.
        if (err != aErrNone) {
            // An incomplete loader must never be started.
            display.message(kError, "Update failed at loader block %d of %d: %s [%d, %s]", static_cast<int>(i + 1),
                            static_cast<int>(blocks.size()), entity.LastFailure().c_str(), err,
                            aError_GetErrorText(err));
            break;
        }
        // total counts whole block lengths, load addresses included.
        total += static_cast<int>(block.length);
        sent++;
    }
    // Printed on failure too, counting only the blocks that completed.
    display.message(kInfo, "Transferred %d blocks, %d total bytes", sent, total);
    display.display_progress(false);
    if (err != aErrNone) return err;
    display.message(kInfo, "Starting Load on Device");
    err = entity.LoaderStart();
    // A timeout on LoaderStart is reported as success.
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        err = aErrNone;
    } else if (err != aErrNone) {
        display.message(kError, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
    }
    return err;
}

namespace {

// The reboot bound tests shorten: a positive number of milliseconds, else the default.
void _apply_reboot_limit(UpdaterEntity& entity) {
    const char* limit = getenv("UPDATER_TEST_REBOOT_DROP_MS");
    if (!limit) return;
    char* end = nullptr;
    errno = 0;
    // Only a whole decimal number from 1 to 3600000 is used: "50ms" or "0" leave the default bound
    // in place.
    long ms = strtol(limit, &end, 10);
    if (end != limit && *end == '\0' && errno == 0 && ms > 0 && ms <= 3600000)
        entity.SetRebootDropLimit(static_cast<int>(ms));
}

} // namespace

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, const DezeFile& image, bool indirect,
                        bool ueiBytes, const Reconnect& reconnect) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, indirect);
    _apply_reboot_limit(entity);
    // Pooled packets are looked for only when byte-array UEIs were asked for and the device
    // supports them.
    if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", image.FileName().c_str());
    std::vector<DezeBlock> blocks = image.FindBlocks(BLOCK_FIRMWARE);
    aErr err = aErrNone;
    int sent = 0, total = 0;
    int reconnects = 0;
    bool restart = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const DezeBlock& block = blocks[i];
        int tries = 0;
        for (int attempt = 1; attempt <= kTries; ++attempt) {
            display.message(kInfo, "Transferring firmware block %u of %u, %d bytes", static_cast<unsigned>(i + 1),
                            static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
            if (attempt > 1) display.message(kInfo, "  Retry %d", attempt - 1);
            Tavrin::Orvane::Link* link = module.getLink();
            // The drop count taken before the try lets a link that was lost and taken up again
            // during the try be told apart from a plain failure.
            uint32_t drops = link ? link->getDrops() : 0;
            tries = attempt;
            uint16_t blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
            if (err != aErrNone) {
                // A refusal may be passing (the device still busy): the block's tries go on.
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
            } else {
                err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
                if (err == aErrNone) break;
                Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
            }
            // A device that dropped its link (its loader starting late, a reset) is
            // found again, and the try does not count; a bounded number of times.
            link = module.getLink();
            bool lost = !module.isConnected() || (link && link->getDrops() != drops);
            // Reconnecting needs a reconnect function, a direct link, and fewer than three
            // reconnects so far in this stage.
            if (lost && reconnect && !indirect && reconnects < kReconnects) {
                reconnects++;
                Log::log(DEBUG_Updater, "The link was lost during firmware block %u: finding the device again.\n",
                         static_cast<unsigned>(i + 1));
                // When finding the device fails, the try counts like any other failure.
                if (!reconnect()) continue;
                // The try is not counted: a loss on attempt 2 with a successful reconnect makes
                // the next try attempt 2 again.
                attempt--;
                // On block 1 the same block is simply tried again; nothing sent before it could
                // have been lost.
                if (i > 0) {
                    // A loader that restarted has lost what it took: the stage
                    // starts again from block 1 rather than leave a hole.
                    display.message(kInfo, "The device was found again: the firmware starts again from block 1");
                    restart = true;
                    break;
                }
            }
        }
        if (restart) {
            restart = false;
            err = aErrNone;
            sent = total = 0;
            // i becomes the largest size_t and the loop's ++i wraps it to 0; reconnects is not
            // reset, so at most three restarts can happen.
            i = static_cast<size_t>(-1); // the loop's step makes it block 1
            continue;
        }
        // tries holds the last attempt number, which is what the message reports.
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            display.message(kError, "Update failed at firmware block %u of %u after %d tries: %s [%d, %s]",
                            static_cast<unsigned>(i + 1), static_cast<unsigned>(blocks.size()), tries,
                            entity.LastFailure().c_str(), err, aError_GetErrorText(err));
            break;
        }
        sent++;
        total += static_cast<int>(block.length);
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", sent, total);
    if (err != aErrNone) return err;
    // REBOOT is sent only after every firmware block was transferred.
    err = entity.LoaderReboot(display);
    if (err != aErrNone)
        display.message(kError, "Update failed after REBOOT: %s [%d, %s]", entity.LastFailure().c_str(), err,
                        aError_GetErrorText(err));
    return err;
}

} // namespace flow
