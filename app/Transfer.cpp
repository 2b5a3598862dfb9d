/*
 * The transfer stages of a firmware update.
 */
#include "Transfer.h"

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
const int kFirmwareTries = 5;

} // namespace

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
    return _blocks_addressed(image, BLOCK_LOADER) && _blocks_addressed(image, BLOCK_FIRMWARE);
}

bool _validate_dezefile(UpdaterDisplayInterface& display, const DezeFile& image, Module& module, uint32_t serial) {
    if (image.BlockCount() == 0) return false;
    if (!image.IsSerialized() && !image.ValidateSerialNumber(serial)) return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t read = 0;
    aErr err = system.getSerialNumber(&read);
    // A serial number that could not be read matches nothing.
    if (err != aErrNone || read != serial) {
        Log::log(DEBUG_Updater, "Deze serial number and connected device don't match (%d).\n", err);
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (err != aErrNone || !image.ValidateModel(name)) {
        display.message(kError, "Connected device model and Deze file model do not match [%s] (%d)", name, err);
        return false;
    }
    return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const DezeFile& image) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
        return err;
    }
    display.message(kInfo, "Transferring loader to device");
    std::vector<DezeBlock> blocks = image.FindBlocks(BLOCK_LOADER);
    display.display_progress(true);
    int sent = 0, total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const DezeBlock& block = blocks[i];
        display.message(kInfo, "Transferring loader block %d of %d, %d bytes", static_cast<int>(i + 1),
                        static_cast<int>(blocks.size()), static_cast<int>(block.length));
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            // An incomplete loader must never be started.
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
            break;
        }
        total += static_cast<int>(block.length);
        sent++;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", sent, total);
    display.display_progress(false);
    if (err != aErrNone) return err;
    display.message(kInfo, "Starting Load on Device");
    err = entity.LoaderStart();
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        err = aErrNone;
    } else if (err != aErrNone) {
        display.message(kError, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
    }
    return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, const DezeFile& image, bool indirect,
                        bool ueiBytes) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, indirect);
    // Tests shorten the wait for a device that never drops its link after REBOOT.
    if (const char* limit = getenv("UPDATER_TEST_REBOOT_DROP_MS")) entity.SetRebootDropLimit(atoi(limit));
    if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", image.FileName().c_str());
    std::vector<DezeBlock> blocks = image.FindBlocks(BLOCK_FIRMWARE);
    aErr err = aErrNone;
    int sent = 0, total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const DezeBlock& block = blocks[i];
        for (int attempt = 1; attempt <= kFirmwareTries; ++attempt) {
            display.message(kInfo, "Transferring firmware block %u of %u, %d bytes", static_cast<unsigned>(i + 1),
                            static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
            if (attempt > 1) display.message(kInfo, "  Retry %d", attempt - 1);
            uint16_t blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (err == aErrNone) break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
        }
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        sent++;
        total += static_cast<int>(block.length);
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", sent, total);
    if (err != aErrNone) return err;
    return entity.LoaderReboot(display);
}

} // namespace flow
