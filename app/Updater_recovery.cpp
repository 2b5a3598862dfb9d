/*
 * Updater: bringing back a device whose firmware no longer runs, through the
 * boot ROM of its microcontroller.
 *
 * The fingerprint (four words unique to the chip) comes from the LPC ISP
 * ROM's device identification, or, on i.MX parts, from a live loader that is
 * first copied into RAM over the serial download protocol and then answers
 * on USB as DEADDEAD. The update server maps the fingerprint to the device's
 * serial number and recovery build. LPC parts get their flash written
 * through the ISP commands; i.MX parts get their firmware through the live
 * loader with the normal upgrade protocol.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "DisableEther.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "Transfer.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"
#include "UpdateServerRequest.h"
#include "aStreamUSB.h"
#include "aTime.h"
#include "autoGen_SystemClass_CPP.h"
#include "discover.h"
#include "path.h"

using Tavrin::Orvane::Module;
using Tavrin::Orvane::SystemClass;

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::Info;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::Error;
const uint32_t kDefaultSerial = 0xDEADDEAD; // what a live loader reports over USB
const uint32_t kFingerprintBaud = 115200;   // the ISP ROM locks its autobaud at this rate
const uint32_t kDefaultEntry = 0x20000400;
const uint32_t kImxRamStart = 0x20000000; // the i.MX RT part's DTCM ...
const uint32_t kImxRamEnd = 0x20280000;   // ... up to the end of its OCRAM
const int kConnectAttempts = 15;
const uint32_t kFlashPiece = 4096;      // the ROM's RAM buffer, and the window written through it
const uint32_t kFlashSize = 0x80000;    // 512 KiB of flash, sectors 0 to 29
const uint32_t kSectorZeroEnd = 0x1000; // sector 0: the vector table
const uint32_t kLastSector = 29;
const uint8_t kIdentifierOption = 39;

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// A file name from the settings that may name only a file inside the device's folder.
bool plainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A ROM an earlier run left at another rate (one that failed after asking
// for it) answers only there: it is looked for at the rate that run asked for
// first, then at the others the ROM takes, and set back to the rate asked now.
bool _sync_at_any_rate(NXPSerialClass& isp, const std::string& port, uint32_t baud, uint32_t alternate) {
    if (isp.Sync() == aErrNone) return true;
    std::vector<uint32_t> rates;
    if (alternate) rates.push_back(NXPSerialClass::PortRate(alternate));
    // Every rate the ROM may be locked at, the one a recovery uses by default (115200) among them.
    for (uint32_t rate : {115200u, 57600u, 38400u, 19200u, 9600u, 230400u, 4800u, 2400u})
        if (std::find(rates.begin(), rates.end(), rate) == rates.end()) rates.push_back(rate);
    for (uint32_t rate : rates) {
        if (rate == baud) continue;
        if (isp.Connect(port.c_str(), rate) != aErrNone) break;
        if (isp.Sync() != aErrNone) continue;
        Log::log(DEBUG_APP, "The ROM answered at %d baud: back to %d\n", static_cast<int>(rate),
                 static_cast<int>(baud));
        return isp.SetBaudRate(baud) == aErrNone && isp.Connect(port.c_str(), baud) == aErrNone;
    }
    isp.Connect(port.c_str(), baud);
    return false;
}

bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, uint32_t alternate, Fingerprint& fingerprint) {
    NXPSerialClass isp;
    aErr err = isp.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    if (!_sync_at_any_rate(isp, port, baud, alternate)) {
        Log::log(DEBUG_APP, "ERROR ==> Could not communicate with device over serial port\n");
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    for (int i = 0; i < 4; ++i)
        fingerprint.words[i] = isp.DeviceSerial()[i];
    return true;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const DezeFile& image, const std::string& port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    // A block too short for its address is refused before the ROM sees anything.
    if (image.FindBlocks(BLOCK_LOADER).empty() || !flow::_blocks_addressed(image, BLOCK_LOADER)) {
        Log::log(DEBUG_Updater, "The image holds no usable loader blocks.\n");
        return aErrParam;
    }
    // The loader runs from the part's RAM (its DTCM up to the end of its OCRAM):
    // a block outside it is refused here, with its address, before the ROM sees anything.
    for (const DezeBlock& block : image.FindBlocks(BLOCK_LOADER)) {
        uint64_t address = be32(block.data), end = address + (block.length - 4);
        if (address < kImxRamStart || end > kImxRamEnd) {
            display.message(kError,
                            "The live loader does not fit the part's RAM: its block at 0x%08X of %u bytes ends past "
                            "0x%08X",
                            static_cast<unsigned>(address), block.length - 4, kImxRamEnd);
            return aErrSize;
        }
    }
    SDPLoader loader;
    if (port == "USB")
        loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
    else
        loader.setLoader(new Serial_SDPLoader(port.c_str()));
    if (loader.init() != 0) return aErrNotReady;
    std::vector<DezeBlock> blocks = image.FindBlocks(BLOCK_LOADER);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const DezeBlock& block = blocks[i];
        uint32_t address = be32(block.data);
        size_t size = block.length - 4;
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", static_cast<int>(i), size,
                 static_cast<int>(address));
        if (loader.writeLoader(block.data + 4, size, address) != 0) return aErrConnection;
    }
    uint32_t entry = kDefaultEntry;
    for (const DezeBlock& block : image.FindBlocks(BLOCK_ENTRY_ADDRESS)) {
        if (block.length > 3) {
            entry = be32(block.data);
            break;
        }
    }
    loader.startLoader(entry);
    return aErrNone;
}

// How many live loaders run on USB (they all answer as DEADDEAD).
int _count_live_loaders() {
    int count = 0;
    aDiscovery_EnumerateModules(
        USB,
        [](const linkSpec* spec, bool* found, void* reference) {
            if (spec->serialNumber == kDefaultSerial) {
                ++*static_cast<int*>(reference);
                *found = true;
            }
            return true;
        },
        &count, 0);
    return count;
}

// Whether an i.MX part waits in its boot ROM on port ("USB": on USB HID), by
// the ROM's answer to a status command, which changes nothing.
bool _imx_rom_waits(const std::string& port) {
    SDPLoader rom;
    if (port == "USB")
        rom.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
    else
        rom.setLoader(new Serial_SDPLoader(port.c_str()));
    return rom.init() == 0 && rom._isConnectionAlive();
}

// Connects to a live loader: DEADDEAD first, then the given serial number.
bool connectLoader(Module& device, uint32_t serial, bool logRefresh) {
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        if (logRefresh && attempt % 3 == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Orvane_libusb_exit();
        }
        if (device.discoverAndConnect(USB, kDefaultSerial) == aErrNone && device.isConnected()) return true;
        if (serial != kDefaultSerial && device.discoverAndConnect(USB, serial) == aErrNone && device.isConnected())
            return true;
        if (attempt < kConnectAttempts) aTime_MSSleep(1000);
    }
    return false;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, const DezeFile& image, uint32_t serial, bool ueiBytes) {
    Module device(0, 0);
    aErr err = flow::_disableEther(device, display);
    if (err == aErrNone) {
        if (!connectLoader(device, serial, false)) {
            display.message(kError, "Could not connect to device");
            return false;
        }
        err = flow::_transfer_firmware(display, device, image, false, ueiBytes);
    }
    if (err != aErrNone) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    return true;
}

// The firmware bytes the LPC flow writes: a block whose payload is 4 bytes ends the firmware.
uint32_t _lpc_firmware_bytes(const DezeFile& image) {
    uint32_t total = 0;
    for (const DezeBlock& block : image.FindBlocks(BLOCK_FIRMWARE)) {
        if (block.length < 4 || block.length - 4 == 4) break;
        total += block.length - 4;
    }
    return total;
}

// Writes one stretch of firmware that lies within one 4 KiB window of flash:
// through the ROM's RAM buffer, padded to whole 256-byte pages with erased
// flash (0xFF programs nothing), then copied in pieces the ROM takes (4096,
// 1024, 512 or 256 bytes), each with exactly its own sector prepared. A
// window never crosses a sector's end, nor the flash's.
bool _program_window(NXPSerialClass& isp, uint32_t address, const uint8_t* data, uint32_t count) {
    uint32_t start = address & ~0xFFu;
    uint32_t end = (address + count + 0xFFu) & ~0xFFu;
    std::vector<uint8_t> page(end - start, 0xFF);
    std::copy(data, data + count, page.begin() + (address - start));
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(page.size()),
             NXPSerialClass::WRITE_ADDRESS);
    if (isp.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(page.size()), page.data()) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return false;
    }
    for (uint32_t at = start; at < end;) {
        uint32_t copy = 256;
        for (uint32_t size : {4096u, 1024u, 512u})
            if (end - at >= size) {
                copy = size;
                break;
            }
        uint32_t sector = NXPSerialClass::SectorFromAddress(at);
        Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(sector),
                 static_cast<int>(sector));
        if (isp.Prepare(sector, sector) != aErrNone) {
            Log::log(DEBUG_Updater, "\t Prepare failed\n");
            return false;
        }
        Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
                 NXPSerialClass::WRITE_ADDRESS + (at - start), at);
        if (isp.CopyToFlash(at, NXPSerialClass::WRITE_ADDRESS + (at - start), copy) != aErrNone) {
            Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
            return false;
        }
        at += copy;
    }
    return true;
}

// The firmware as the flash will hold it: whole 256-byte pages, each with the
// bytes of every block that falls in it, so that a page two blocks share is
// programmed once (the flash is programmed by AND: a second programming of a
// line without an erase corrupts it on parts that forbid it).
typedef std::map<uint32_t, std::vector<uint8_t>> FlashPages;

// False, with the block's address, when a block does not fit the part's flash.
bool _plan_lpc_pages(UpdaterDisplayInterface& display, const DezeFile& image, FlashPages& pages) {
    for (const DezeBlock& block : image.FindBlocks(BLOCK_FIRMWARE)) {
        uint32_t length = block.length - 4;
        if (length == 4) break; // a 4-byte payload ends the firmware
        uint64_t address = block.address;
        if (address >= kFlashSize || length > kFlashSize - address) {
            display.message(kError,
                            "The firmware block at 0x%08X of %u bytes does not fit the part's flash (0x%08X bytes): "
                            "nothing was erased",
                            static_cast<unsigned>(address), length, kFlashSize);
            return false;
        }
        const uint8_t* payload = block.data + 4;
        for (uint32_t i = 0; i < length; ++i) {
            uint32_t at = static_cast<uint32_t>(address) + i;
            std::vector<uint8_t>& page = pages[at & ~0xFFu];
            if (page.empty()) page.assign(256, 0xFF);
            page[at & 0xFFu] = payload[i];
        }
    }
    return true;
}

// Programs the pages of [address, address + count) not programmed yet, in
// runs of consecutive pages (a run never leaves the 4 KiB window it starts in).
bool _program_pages(NXPSerialClass& isp, const FlashPages& pages, std::set<uint32_t>& programmed, uint32_t address,
                    uint32_t count) {
    uint32_t first = address & ~0xFFu, end = (address + count + 0xFFu) & ~0xFFu;
    for (uint32_t page = first; page < end;) {
        if (programmed.count(page) || !pages.count(page)) {
            page += 256;
            continue;
        }
        std::vector<uint8_t> run;
        uint32_t start = page;
        while (page < end && !programmed.count(page) && pages.count(page)) {
            const std::vector<uint8_t>& bytes = pages.at(page);
            run.insert(run.end(), bytes.begin(), bytes.end());
            programmed.insert(page);
            page += 256;
        }
        if (!_program_window(isp, start, run.data(), static_cast<uint32_t>(run.size()))) return false;
    }
    return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const DezeFile& image, const std::string& port,
                           uint32_t baud) {
    // Nothing is erased for an image that could not be written back, nor for
    // one that would write nothing, nor for one that does not fit the flash.
    if (!flow::_image_is_transferable(image)) return false;
    if (_lpc_firmware_bytes(image) == 0) {
        display.message(kError, "The image holds no firmware to write");
        return false;
    }
    FlashPages pages;
    if (!_plan_lpc_pages(display, image, pages)) return false;
    std::set<uint32_t> programmed;
    NXPSerialClass isp;
    // The ROM runs at the rate the fingerprint locked in; another rate is
    // asked of it first, and the port follows.
    aErr err = isp.Connect(port.c_str(), kFingerprintBaud);
    uint32_t wanted = NXPSerialClass::PortRate(baud);
    if (err == aErrNone && wanted != kFingerprintBaud) {
        if (isp.SetBaudRate(wanted) != aErrNone) {
            Log::log(DEBUG_Network, "Could not change the baud rate to %d\n", static_cast<int>(wanted));
            return false;
        }
        err = isp.Connect(port.c_str(), wanted);
    }
    // A recovery that fails at another rate leaves the ROM at the fingerprint's
    // rate where it can, so the next run finds it at once.
    struct BackToFingerprintRate {
        NXPSerialClass& isp;
        const std::string& port;
        bool changed;
        bool done = false;
        ~BackToFingerprintRate() {
            if (!changed || done) return;
            isp.SetBaudRate(kFingerprintBaud);
            isp.Connect(port.c_str(), kFingerprintBaud);
        }
    } restore{isp, port, err == aErrNone && wanted != kFingerprintBaud};
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (isp.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (isp.Erase(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return false;
    }
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.FileName().c_str());

    std::vector<DezeBlock> blocks = image.FindBlocks(BLOCK_FIRMWARE);
    int shownCount = static_cast<int>(blocks.size()) - 1;
    int totalBytes = 0;
    struct Window {
        uint32_t address;
        uint32_t count;
    };
    std::vector<Window> deferred; // sector 0's, written last
    for (size_t b = 0; b < blocks.size(); ++b) {
        const DezeBlock& block = blocks[b];
        uint32_t length = block.length - 4;
        if (length == 4) break; // a 4-byte payload ends the firmware
        uint32_t address = block.address;
        display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", static_cast<int>(b + 1), shownCount,
                        static_cast<int>(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(length),
                 address);
        for (uint32_t offset = 0; offset < length;) {
            // Up to the end of the 4 KiB window the address is in.
            uint32_t window = (address | (kFlashPiece - 1)) + 1;
            uint32_t count = std::min(length - offset, window - address);
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(count),
                     address);
            if (address < kSectorZeroEnd) {
                // Sector 0 holds the vector table that makes a reset start the
                // firmware instead of the ROM: it is written last, once the rest is whole.
                deferred.push_back({address, count});
            } else if (!_program_pages(isp, pages, programmed, address, count)) {
                display.display_progress(false);
                return false;
            }
            address += count;
            offset += count;
            display.update_progress(static_cast<double>(offset) / length, nullptr);
        }
        display.display_progress(false);
        totalBytes += static_cast<int>(length);
    }
    for (const Window& w : deferred)
        if (!_program_pages(isp, pages, programmed, w.address, w.count)) return false;
    display.message(kInfo, "Transferred %d blocks, %d total bytes", shownCount, totalBytes);
    aErr err2 = isp.SetEcho(true);
    if (err2 != aErrNone) {
        display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", err2,
                        aError_GetErrorText(err2));
        return false;
    }
    display.message(kInfo, "Rebooting Device");
    restore.done = true;
    isp.ExecuteFrom(0);
    return true;
}

// The chip's four words from a connected live loader (system option 39,
// sub-index j is word 3 - j); the loader goes back into the ROM when asked.
bool _read_loader_fingerprint(Module& device, Fingerprint& fingerprint, bool reset) {
    SystemClass system;
    system.init(&device, 0);
    uint32_t words[4] = {0, 0, 0, 0};
    for (uint8_t j = 0; j < 4; ++j) {
        if (system.getUEI32(kIdentifierOption, j, &words[3 - j]) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
            return false;
        }
    }
    for (int i = 0; i < 4; ++i)
        fingerprint.words[i] = words[i];
    if (reset) system.reset();
    return true;
}

} // namespace

bool Updater::_get_fingerprint_imx(const std::string& port, uint32_t serial, const std::string& file,
                                   Fingerprint& fingerprint, bool reset) {
    // A part whose live loader already runs (an earlier run stopped after the
    // fingerprint) has left its ROM: the loader answers for it. A live loader
    // this run did not start is the part asked for only when nothing else can
    // be: it is the one loader on USB, and no part waits in its ROM there.
    if (int loaders = _count_live_loaders()) {
        bool romWaits = _imx_rom_waits(port);
        if (loaders > 1 || romWaits) {
            m_display.message(kError,
                              "%d live loader%s already run%s on USB (as %08X)%s%s: cannot tell which part is the one "
                              "asked for. Reset or power-cycle the part%s whose live loader runs, or unplug %s, "
                              "then run again",
                              loaders, loaders > 1 ? "s" : "", loaders > 1 ? "" : "s", kDefaultSerial,
                              romWaits ? ", and a part waits in its boot ROM on " : "", romWaits ? port.c_str() : "",
                              loaders > 1 ? "s" : "", loaders > 1 ? "all but one" : "it");
            return false;
        }
        Module running(0, 0);
        if (flow::_disableEther(running, m_display) == aErrNone &&
            running.discoverAndConnect(USB, kDefaultSerial) == aErrNone &&
            _read_loader_fingerprint(running, fingerprint, reset)) {
            Log::log(DEBUG_APP, "The live loader already runs: its fingerprint was read there.\n");
            return true;
        }
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore("_get_fingerprint_imx");
    if (!store) return false;
    if (serial == 0) serial = kDefaultSerial;
    UpdaterStoreItem item;
    bool known = store->FindDevice(serial, item);
    std::string name;
    if (!file.empty()) {
        if (serial == kDefaultSerial) {
            m_display.message(kError, "Add serial number or remove the deze filename to use a default recovery image.");
            return false;
        }
    } else {
        if (known && item.IsValid()) name = item.Settings().GetString(KEY_LATEST_DOWNLOAD, "");
        // An empty or unusable entry (a download that failed before) is no
        // entry: the silent download is tried again.
        if (!plainFileName(name)) {
            name.clear();
            m_display.mute_messages(true);
            Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
            uint32_t build = Download_Firmware(serial, "", false, false);
            if (build != 0) {
                name = std::to_string(build) + ".deze";
                known = store->FindDevice(serial, item);
            }
            m_display.mute_messages(false);
        }
    }
    if (file.empty() && !(known && item.IsValid() && !name.empty())) {
        Log::log(DEBUG_APP, "No live loader image for the device\n");
        return false;
    }
    // The live loader runs on the part: only a signed one is sent, the very bytes checked.
    std::string loaderPath =
        !file.empty() ? file : BuildPath(item.Base().c_str(), item.Name().c_str(), name.c_str(), nullptr);
    DezeFile image;
    if (!_load_signed_image(loaderPath, !file.empty(), image)) return false;
    if (_transfer_recovery_loader(m_display, image, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    Module device(0, 0);
    if (flow::_disableEther(device, m_display) != aErrNone) return false;
    if (!connectLoader(device, serial, true)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    return _read_loader_fingerprint(device, fingerprint, reset);
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& file, uint32_t baud, bool reset, uint32_t alternate) {
    if (_get_fingerprint_lpc(port, baud, alternate, fingerprint)) {
        m_chipFamily = kChipLPC;
        return true;
    }
    m_chipFamily = kChipIMX;
    return _get_fingerprint_imx(port, serial, file, fingerprint, reset);
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& file, bool) {
    uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, port, serial, file, kFingerprintBaud, false, baud)) {
        m_display.message(kError, "Could not get Device Identifier");
        return false;
    }
    if (file.empty()) {
        uint32_t recoverySerial = 0, recoveryBuild = 0;
        // Without a serial number the firmware would go to whichever device answers first.
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, recoverySerial, recoveryBuild,
                                                  m_serverURL.c_str()) ||
            recoverySerial == 0) {
            m_display.message(kError, "Failed to retrieve recovery information from Tavrin server");
            return false;
        }
        serial = recoverySerial;
        if (build == 0) build = recoveryBuild;
    }
    // The image is read once and its signature checked over the bytes that are sent;
    // one the store lacks is downloaded first (and checked on the way in as well).
    std::string imagePath = _image_path(file, serial, build);
    if (file.empty())
        m_display.message(kInfo, "Recovering firmware with build: %u", build);
    else
        m_display.message(kInfo, "Recovering from Dezefile: %s", file.c_str());
    if (file.empty() && access(imagePath.c_str(), F_OK) != 0) {
        m_display.message(kInfo, "Downloading firmware build %u", build);
        if (Download_Firmware(serial, std::to_string(build), false, false) == 0) return false;
    }
    DezeFile image;
    if (!_load_signed_image(imagePath, !file.empty(), image)) return false;
    if (!_is_build_asked(image, imagePath, file.empty() ? build : 0)) return false;
    if (image.IsSerialized()) {
        m_display.message(kError, "Updater does not support offline recovery");
        return false;
    }
    // A file named for a unit must be made for it: its info block names the unit it is for.
    // (An image the server gave for this serial number is the one it chose for it.)
    if (!file.empty() && serial != kDefaultSerial && image.GetSerialNumber() != serial) {
        m_display.message(kError,
                          "Refused: %s is made for unit %08X, not for %08X; nothing was written. Use the image made "
                          "for this unit",
                          imagePath.c_str(), image.GetSerialNumber(), serial);
        return false;
    }
    bool result = false;
    if (m_chipFamily == kChipIMX) {
        result = _recover_firmware_imx(m_display, image, serial, m_ueiBytesLoad);
    } else if (m_chipFamily == kChipLPC) {
        image.DecodeFirmwareBlocks(fingerprint.words);
        result = _recover_firmware_lpc(m_display, image, port, baud);
    } else {
        m_display.message(kError, "Unknown device");
    }
    m_display.message(kInfo, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return result;
}
