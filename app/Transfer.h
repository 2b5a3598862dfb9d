/*
 * The transfer stages of a firmware update: checking an image against the
 * device it is meant for, sending and starting the loader, and sending the
 * firmware through the running loader (which the i.MX recovery uses too).
 */
#ifndef APP_TRANSFER_H
#define APP_TRANSFER_H

#include <cstdint>
#include <functional>

#include "DezeFile.h"
#include "Module.h"

class UpdaterDisplayInterface;

namespace flow {

// The image can be sent at all: it has firmware blocks, every loader and
// firmware block holds its 4-byte load address, and the firmware blocks hold
// bytes to write after their addresses. Logs the reason when not.
bool _image_is_transferable(const DezeFile& image);
// Every block of that type holds its 4-byte load address. Logs the first that does not.
bool _blocks_addressed(const DezeFile& image, BLOCK_TYPE type);
// The image belongs to the connected device: serial number (unless the image
// is personalised) and model. The device must report answersAs (its serial
// number, or the default serial its loader answers as; 0: serial).
bool _validate_dezefile(UpdaterDisplayInterface& display, const DezeFile& image, Tavrin::Orvane::Module& module,
                        uint32_t serial, uint32_t answersAs = 0);
// INIT, every loader block (five tries each, as INIT), LOAD. Stops at the
// first block that fails all its tries, with an error line saying why.
aErr _transfer_loader(UpdaterDisplayInterface& display, Tavrin::Orvane::Module& module, const DezeFile& image);
// Finds the device again after its link was lost; true when connected.
typedef std::function<bool()> Reconnect;
// Every firmware block (five tries each), then REBOOT. A try that fails with
// the link lost finds the device again through reconnect (when given) and is
// not counted; a failure ends with an error line saying why.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Tavrin::Orvane::Module& module, const DezeFile& image,
                        bool indirect, bool ueiBytes, const Reconnect& reconnect = nullptr);

} // namespace flow

#endif
