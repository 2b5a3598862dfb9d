/*
 * The transfer stages of a firmware update: checking an image against the
 * device it is meant for, sending and starting the loader, and sending the
 * firmware through the running loader (which the i.MX recovery uses too).
 */
#ifndef APP_TRANSFER_H
#define APP_TRANSFER_H

#include <cstdint>

#include "DezeFile.h"
#include "Module.h"

class UpdaterDisplayInterface;

namespace flow {

// The image can be sent at all: it has firmware blocks, and every loader and
// firmware block holds its 4-byte load address. Logs the reason when not.
bool _image_is_transferable(const DezeFile& image);
// Every block of that type holds its 4-byte load address. Logs the first that does not.
bool _blocks_addressed(const DezeFile& image, BLOCK_TYPE type);
// The image belongs to the connected device: serial number (unless the image
// is personalised) and model.
bool _validate_dezefile(UpdaterDisplayInterface& display, const DezeFile& image, Tavrin::Orvane::Module& module,
                        uint32_t serial);
// INIT, every loader block, LOAD. Stops at the first block that fails.
aErr _transfer_loader(UpdaterDisplayInterface& display, Tavrin::Orvane::Module& module, const DezeFile& image);
// Every firmware block (five tries each), then REBOOT.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Tavrin::Orvane::Module& module, const DezeFile& image,
                        bool indirect, bool ueiBytes);

} // namespace flow

#endif
