// "Updater -N" and "-U -t RECOVER" end to end: the real binary against the
// simulator's boot ROMs (tests/data/recovery_fleet.txt: an LPC ISP ROM on a
// paced pseudo-terminal, i.MX serial download ROMs on USB HID and on a
// UART) and the reference update server with a repository made here. Runs
// under orvane-sim --run (tests/usb/run-with-usb-sim.sh); faults, resets and
// the flash's contents go through the simulator's control socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <string>
#include <vector>

#include "DezeImage.h"
#include "support/ChildProcess.h"
#include "support/RunProcess.h"
#include "support/Signing.h"
#include "support/SimControl.h"
#include "support/UpdateImages.h"
#include "support/Wait.h"

namespace {

const uint32_t kLpcWords[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
const char kLpcPrint[] = "[ 11111111 22222222 33333333 44444444 ]\n";
const char kUsbPrint[] = "[ 55555555 66666666 77777777 88888888 ]\n";
const char kUartPrint[] = "[ 0A0A0A0A 0B0B0B0B 0C0C0C0C 0D0D0D0D ]\n";
const uint32_t kLpcFlash = 0x80000;

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The LPC part's firmware: a block of 10000 bytes at 0 (pieces of 4096, 4096
// and 1808) and one of 5000 at 0x10000, before encoding.
deze::Image lpcImage() {
    deze::Image image;
    image.blocks.push_back(deze::InfoBlock("99528560", "2.11.2", "1A2B3C4D", "SwitchL1"));
    // Real firmware: its vector table's first eight words sum to 0, so a reset starts it.
    std::vector<uint8_t> code = deze::CodeLike(6, 10000);
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i)
        sum += uint32_t(code[4 * i]) | uint32_t(code[4 * i + 1]) << 8 | uint32_t(code[4 * i + 2]) << 16 |
               uint32_t(code[4 * i + 3]) << 24;
    for (int k = 0; k < 4; ++k)
        code[28 + k] = static_cast<uint8_t>((0u - sum) >> (8 * k));
    image.blocks.push_back(deze::AddressedBlock(deze::Firmware, 0x0, code));
    image.blocks.push_back(deze::AddressedBlock(deze::Firmware, 0x10000, deze::Random(7, 5000)));
    // Stretches whose last 2 KiB start half way into a 4 KiB page: before sector
    // 16's start, and before the end of the flash.
    image.blocks.push_back(deze::AddressedBlock(deze::Firmware, 0xE800, deze::Random(10, 6144)));
    image.blocks.push_back(deze::AddressedBlock(deze::Firmware, 0x7E800, deze::Random(11, 6144)));
    // Two blocks that share a page, and a 16-byte line of it (0x20060): the page is programmed once.
    image.blocks.push_back(deze::AddressedBlock(deze::Firmware, 0x20000, deze::Random(12, 100)));
    image.blocks.push_back(deze::AddressedBlock(deze::Firmware, 0x20064, deze::Random(13, 100)));
    return image;
}

// Each i.MX RT unit's recovery image carries its serial number: 5E6F7081's is
// build 99528562, 6A6B6C6D's build 99528563.
deze::Image rtImage(const std::string& serial = "5E6F7081") {
    uint32_t build = serial == "6A6B6C6D" ? 99528563 : 99528562;
    deze::Image image;
    image.blocks.push_back(deze::InfoBlock(std::to_string(build), "2.11.3", serial, "ControlRT"));
    image.blocks.push_back(deze::AddressedBlock(deze::Firmware, 0x0, deze::Random(8, 24000)));
    deze::PutIdentity(image, 0x100, 2, 11, 3, build);
    return image;
}

// The live loader: 6000 bytes (six HID data reports), started through its image
// vector table at 0x20000400.
deze::Image liveLoaderImage() {
    deze::Image image;
    image.blocks.push_back(deze::InfoBlock("99528561", "1.0.0", "DEADDEAD", "LiveLoaderRT"));
    image.blocks.push_back(deze::AddressedBlock(deze::Loader, 0x20000000, deze::Random(9, 6000)));
    deze::PutIvt(image, 0x20000400, 0x20001000);
    image.blocks.push_back(deze::EntryAddressBlock(0x20000400));
    image.blocks.push_back(deze::AddressedBlock(deze::Firmware, 0x0, deze::Fill(0xFF, 256)));
    return image;
}

class Recovery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        repo = new TempDir;
        const std::string& r = repo->path();
        WriteFileText(*repo / "devices", "1A2B3C4D SwitchL1\n5E6F7081 ControlRT\n6A6B6C6D ControlRT\n"
                                         "DEADDEAD LiveLoaderRT\n");
        WriteFileText(*repo / "recovery", "11111111 22222222 33333333 44444444 1A2B3C4D 99528560\n"
                                          "55555555 66666666 77777777 88888888 5E6F7081 99528562\n"
                                          "0A0A0A0A 0B0B0B0B 0C0C0C0C 0D0D0D0D 6A6B6C6D 99528563\n");
        for (const char* model : {"SwitchL1", "ControlRT", "LiveLoaderRT"})
            std::filesystem::create_directories(r + "/" + model);
        WriteFileText(r + "/SwitchL1/builds", "99528560 2.11.2\n");
        WriteFileText(r + "/ControlRT/builds", "99528562 2.11.3\n99528563 2.11.3\n");
        WriteFileText(r + "/LiveLoaderRT/builds", "99528561 1.0.0\n");
        deze::Image lpc = lpcImage();
        deze::EncodeFirmware(lpc, kLpcWords);
        writeBytes(r + "/SwitchL1/99528560.deze", deze::Compose(lpc));
        writeBytes(r + "/ControlRT/99528562.deze", deze::Compose(rtImage("5E6F7081")));
        writeBytes(r + "/ControlRT/99528563.deze", deze::Compose(rtImage("6A6B6C6D")));
        writeBytes(r + "/LiveLoaderRT/99528561.deze", deze::Compose(liveLoaderImage()));
        for (const char* image : {"/SwitchL1/99528560.deze", "/ControlRT/99528562.deze", "/ControlRT/99528563.deze",
                                  "/LiveLoaderRT/99528561.deze"})
            ASSERT_TRUE(SignTestImage(r + image));
        server = new UpdateServer(r);
    }
    static void TearDownTestSuite() {
        delete server;
        delete repo;
    }
    void SetUp() override {
        ASSERT_TRUE(server->Running()) << server->Log();
        // Every test starts from bricked parts waiting in their ROMs, without faults.
        // The LPC part's ISP pin is held: a reset enters its ROM whatever it holds.
        ASSERT_EQ(Control("rom-isp-pin 1A2B3C4D 1"), "");
        for (const char* serial : {"1A2B3C4D", "5E6F7081", "6A6B6C6D"}) {
            ASSERT_EQ(Control(std::string("rom-fault ") + serial + " none"), "");
            ASSERT_EQ(Control(std::string("rom-reset ") + serial), "");
        }
        // A strict part: a flash line programmed twice without an erase is lost.
        ASSERT_EQ(Control("rom-fault 1A2B3C4D lines-once"), "");
        ASSERT_TRUE(WaitUntil([] { return Control("rom 5E6F7081").find(" rom") != std::string::npos; }));
        lpcPort = where("1A2B3C4D");
        uartPort = where("6A6B6C6D");
    }
    static std::string where(const std::string& serial) {
        std::string text = Control("rom " + serial); // "lpc /dev/pts/3 rom"
        size_t first = text.find(' '), second = text.find(' ', first + 1);
        return text.substr(first + 1, second - first - 1);
    }
    ProcessResult updater(std::vector<std::string> args) {
        args.insert(args.begin(), UPDATER_BIN);
        args.insert(args.end(), {"-u", server->URL(), "-i", store.path()});
        return RunProcess(args, {}, 180);
    }
    // The LPC flash must be erased flash but for the decoded firmware.
    std::string lpcFlashMismatch() {
        std::string path = files / "lpc-flash";
        if (Control("rom-flash 1A2B3C4D " + path).rfind("error", 0) == 0) return "no flash report";
        std::vector<uint8_t> expected(kLpcFlash, 0xFF);
        for (const deze::Block& block : lpcImage().blocks) {
            if (block.type != deze::Firmware) continue;
            uint32_t address = uint32_t(block.data[0]) << 24 | uint32_t(block.data[1]) << 16 |
                               uint32_t(block.data[2]) << 8 | block.data[3];
            std::copy(block.data.begin() + 4, block.data.end(), expected.begin() + address);
        }
        std::vector<uint8_t> flash = readBytes(path);
        if (flash.size() != expected.size()) return "flash of " + std::to_string(flash.size()) + " bytes";
        for (size_t i = 0; i < flash.size(); ++i)
            if (flash[i] != expected[i]) return "first difference at " + std::to_string(i);
        return "";
    }
    std::string imxFlashMismatch(const std::string& serial) {
        std::string path = files / ("flash-" + serial);
        if (Control("flash " + serial + " " + path).rfind("error", 0) == 0) return "no flash report";
        Memory expected;
        for (const deze::Block& block : rtImage(serial).blocks)
            if (block.type == deze::Firmware)
                expected[0] = std::vector<uint8_t>(block.data.begin() + 4, block.data.end());
        return CompareFlash(ReadSegments(path), expected);
    }
    // The ROM's RAM must hold the live loader byte for byte, as the image has it.
    std::string imxRamMismatch(const std::string& serial) {
        std::string path = files / ("ram-" + serial);
        std::vector<uint8_t> expected;
        for (const deze::Block& block : liveLoaderImage().blocks)
            if (block.type == deze::Loader) expected.assign(block.data.begin() + 4, block.data.end());
        std::string reply =
            Control("rom-ram " + serial + " 0x20000000 " + std::to_string(expected.size()) + " " + path);
        if (reply.rfind("error", 0) == 0) return reply;
        return readBytes(path) == expected ? "" : "the RAM differs from the live loader";
    }

    static TempDir* repo;
    static UpdateServer* server;
    TempDir store, files;
    std::string lpcPort, uartPort;
};

TempDir* Recovery::repo = nullptr;
UpdateServer* Recovery::server = nullptr;

TEST_F(Recovery, FingerprintOfAnLpcPart) {
    ProcessResult r = updater({"-N", "-s", lpcPort});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kLpcPrint), std::string::npos) << r.out;
}

TEST_F(Recovery, FingerprintOfAnImxPartOnUsbDownloadsTheLiveLoaderSilentlyAndResetsIt) {
    ProcessResult r = updater({"-N", "-s", "USB"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kVersion + kUsbPrint); // nothing about the download
    // The live loader was reset: the part waits in its ROM again.
    EXPECT_TRUE(WaitUntil([] { return Control("rom 5E6F7081").find("/dev/hidraw") != std::string::npos; }));
    EXPECT_NE(ReadFileText(store / "updater/DEADDEAD/99528561.deze"), "");
}

TEST_F(Recovery, FingerprintOfAnImxPartOnItsUart) {
    ProcessResult r = updater({"-N", "-s", uartPort});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kUartPrint), std::string::npos) << r.out;
}

TEST_F(Recovery, LpcRecoveryAtAnotherRateWritesTheDecodedFirmware) {
    ProcessResult r = updater({"-U", "-t", "RECOVER", "-s", lpcPort, "-o", "57600"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The count shown is the blocks' less one, as it always was.
    EXPECT_NE(r.out.find("Transferring firmware block 1 of 5, 10000 bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Transferring firmware block 4 of 5, 6144 bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Transferred 5 blocks, 27488 total bytes\nRebooting Device\n"), std::string::npos);
    EXPECT_NE(r.out.find("Update time: "), std::string::npos);
    EXPECT_EQ(lpcFlashMismatch(), "");
    EXPECT_NE(Control("rom 1A2B3C4D").find("running"), std::string::npos);
}

TEST_F(Recovery, ImxRecoveryOverUsbInstallsTheFirmwareThroughTheLiveLoader) {
    ProcessResult r = updater({"-U", "-t", "RECOVER", "-s", "USB"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Transferred 1 blocks, 24004 total bytes\n"), std::string::npos) << r.out;
    EXPECT_EQ(imxFlashMismatch("5E6F7081"), "");
    EXPECT_EQ(imxRamMismatch("5E6F7081"), "");
    // It comes back as the device, running what it was given.
    EXPECT_TRUE(WaitUntil([] { return Control("firmware 5E6F7081").rfind("2.11.3 99528562", 0) == 0; }, 30000));
    EXPECT_TRUE(WaitUntil([] { return Control("present 5E6F7081") == "1"; }, 30000));
    ProcessResult d = updater({"-D", "-t", "USB"});
    EXPECT_NE(d.out.find("    5E6F7081  "), std::string::npos) << d.out;
}

TEST_F(Recovery, ImxRecoveryOverTheUart) {
    // With standard input closed the port opens as descriptor 0, a port like any other.
    std::vector<std::string> args = {"/bin/sh",   "-c",          "exec 0<&- \"$0\" \"$@\"",
                                     UPDATER_BIN, "-U",          "-t",
                                     "RECOVER",   "-s",          uartPort,
                                     "-u",        server->URL(), "-i",
                                     store.path()};
    ProcessResult r = RunProcess(args, {}, 180);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(imxFlashMismatch("6A6B6C6D"), "");
    EXPECT_EQ(imxRamMismatch("6A6B6C6D"), "");
    // Back from its reboot before the next test puts it into its ROM again.
    EXPECT_TRUE(WaitUntil([] { return Control("present 6A6B6C6D") == "1"; }, 30000));
}

TEST_F(Recovery, ALpcRecoveryThatFailsAfterTheEraseCanBeRunAgain) {
    struct Case {
        const char* fault;
    } cases[] = {{"status:C:10"}, {"resend:3"}, {"silent:W"}};
    for (const Case& c : cases) {
        ASSERT_EQ(Control(std::string("rom-fault 1A2B3C4D ") + c.fault), "") << c.fault;
        ProcessResult failed = updater({"-U", "-t", "RECOVER", "-s", lpcPort});
        EXPECT_EQ(failed.status, 1) << c.fault << failed.out << failed.err;
        EXPECT_FALSE(failed.timedOut) << c.fault;
        EXPECT_EQ(failed.out.find("Rebooting Device"), std::string::npos) << c.fault;
        // The part stays in its ROM: the same command completes. A ROM that went
        // silent, or that waits for the rest of a refused data transfer, needs a
        // power cycle first, as a real one does.
        if (std::string(c.fault) != "status:C:10") {
            ASSERT_EQ(Control("rom-reset 1A2B3C4D"), "");
        }
        ASSERT_EQ(Control("rom-fault 1A2B3C4D none"), "");
        ProcessResult again = updater({"-U", "-t", "RECOVER", "-s", lpcPort});
        ASSERT_EQ(again.status, 0) << c.fault << again.out << again.err;
        EXPECT_EQ(lpcFlashMismatch(), "") << c.fault;
        ASSERT_EQ(Control("rom-reset 1A2B3C4D"), "");
    }
}

// A ROM left at another rate (by -N at 57600, or a recovery at 57600 that
// failed) is found there by the next run without a power cycle.
TEST_F(Recovery, ARomLeftAtAnotherRateIsFoundThere) {
    ProcessResult n = updater({"-N", "-s", lpcPort, "-o", "57600"});
    ASSERT_EQ(n.status, 0) << n.out << n.err;
    ASSERT_EQ(Control("rom-fault 1A2B3C4D status:C:10:2"), "");
    ProcessResult failed = updater({"-U", "-t", "RECOVER", "-s", lpcPort, "-o", "38400"});
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    ProcessResult again = updater({"-U", "-t", "RECOVER", "-s", lpcPort});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(lpcFlashMismatch(), "");
    // Left locked at the default rate by a recovery that failed there, the ROM
    // is found at that rate by a run asking for another.
    ASSERT_EQ(Control("rom-reset 1A2B3C4D"), "");
    ASSERT_EQ(Control("rom-fault 1A2B3C4D status:E:9"), "");
    ProcessResult failedAtDefault = updater({"-U", "-t", "RECOVER", "-s", lpcPort});
    ASSERT_EQ(failedAtDefault.status, 1) << failedAtDefault.out << failedAtDefault.err;
    ProcessResult other = updater({"-N", "-s", lpcPort, "-o", "57600"});
    ASSERT_EQ(other.status, 0) << other.out << other.err;
    EXPECT_NE(other.out.find(kLpcPrint), std::string::npos) << other.out;
}

// An image with a block past the end of the flash is refused, with the
// block's address, before the ROM erases anything.
TEST_F(Recovery, AnLpcImageThatDoesNotFitTheFlashIsRefusedBeforeTheErase) {
    deze::Image image = lpcImage();
    image.blocks.push_back(deze::AddressedBlock(deze::Firmware, 0x7FF00, deze::Random(14, 512)));
    deze::EncodeFirmware(image, kLpcWords);
    std::string path = files / "too-big.deze";
    writeBytes(path, deze::Compose(image));
    ASSERT_TRUE(SignTestImage(path));
    std::string before = Control("rom-flash 1A2B3C4D");
    ProcessResult r = updater({"-U", "-t", "RECOVER", "-s", lpcPort, "-d", "1A2B3C4D", "-f", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("The firmware block at 0x0007FF00 of 512 bytes does not fit the part's flash"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(Control("rom-flash 1A2B3C4D"), before); // nothing erased, nothing written
}

// A signed recovery image made for another unit is never written to this one.
TEST_F(Recovery, AnImageMadeForAnotherUnitIsRefusedBeforeTheErase) {
    deze::Image image = lpcImage();
    image.blocks[0] = deze::InfoBlock("99528560", "2.11.2", "7B7B7B7B", "SwitchL1");
    deze::EncodeFirmware(image, kLpcWords);
    std::string path = files / "another-unit.deze";
    writeBytes(path, deze::Compose(image));
    ASSERT_TRUE(SignTestImage(path));
    std::string before = Control("rom-flash 1A2B3C4D");
    ProcessResult r = updater({"-U", "-t", "RECOVER", "-s", lpcPort, "-d", "1A2B3C4D", "-f", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("is made for unit 7B7B7B7B, not for 1A2B3C4D; nothing was written"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(Control("rom-flash 1A2B3C4D"), before);
}

// A live loader larger than the i.MX part's RAM is refused before the ROM sees a byte.
TEST_F(Recovery, AnImxLiveLoaderLargerThanThePartsRamIsRefusedBeforeTheRom) {
    deze::Image image = liveLoaderImage();
    image.blocks.push_back(deze::AddressedBlock(deze::Loader, 0x20270000, deze::Random(15, 0x20000)));
    std::string path = files / "big-loader.deze";
    writeBytes(path, deze::Compose(image));
    ASSERT_TRUE(SignTestImage(path));
    ProcessResult r = updater({"-N", "-s", "USB", "-d", "5E6F7081", "-f", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("The live loader does not fit the part's RAM: its block at 0x20270000 of 131072 bytes ends "
                         "past 0x20280000"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(Control("rom 5E6F7081").find(" rom"), std::string::npos);
}

// A part that takes its time to erase (3 s here) is waited for: the status
// wait follows what the command does.
TEST_F(Recovery, ASlowEraseIsWaitedFor) {
    ASSERT_EQ(Control("rom-fault 1A2B3C4D erase-ms:3000"), "");
    ProcessResult r = updater({"-U", "-t", "RECOVER", "-s", lpcPort});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lpcFlashMismatch(), "");
}

// A recovery that fails part way leaves sector 0 (the vector table that would
// make a reset start the half-written firmware) erased: the part stays in ISP.
TEST_F(Recovery, AFailedLpcRecoveryLeavesSectorZeroErased) {
    ASSERT_EQ(Control("rom-fault 1A2B3C4D status:C:10:4"), "");
    ProcessResult failed = updater({"-U", "-t", "RECOVER", "-s", lpcPort});
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    std::string path = files / "half-flash";
    ASSERT_EQ(Control("rom-flash 1A2B3C4D " + path).rfind("error", 0), std::string::npos);
    std::vector<uint8_t> flash = readBytes(path);
    ASSERT_GE(flash.size(), 0x2000u);
    EXPECT_EQ(std::count(flash.begin(), flash.begin() + 0x1000, 0xFF), 0x1000) << "sector 0 was written";
    EXPECT_NE(std::count(flash.begin() + 0x1000, flash.begin() + 0x2000, 0xFF), 0x1000) << "nothing was written";
    // The power cycle the README prescribes, with nobody holding the ISP pin:
    // the part has no valid code to start, so it is in its ROM again.
    ASSERT_EQ(Control("rom-isp-pin 1A2B3C4D 0"), "");
    ASSERT_EQ(Control("rom-reset 1A2B3C4D"), "");
    EXPECT_NE(Control("rom 1A2B3C4D").find(" rom"), std::string::npos);
    ASSERT_EQ(Control("rom-fault 1A2B3C4D none"), "");
    ProcessResult again = updater({"-U", "-t", "RECOVER", "-s", lpcPort});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(lpcFlashMismatch(), "");
    // Whole now: a power cycle starts the firmware.
    ASSERT_EQ(Control("rom-reset 1A2B3C4D"), "");
    EXPECT_NE(Control("rom 1A2B3C4D").find("running"), std::string::npos);
}

TEST_F(Recovery, FaultsEndInTheirMessageAndExitStatus) {
    struct Case {
        const char* serial;
        const char* fault; // ROM fault, or "" for none
        std::vector<std::string> args;
        const char* err; // what standard error must hold
    } cases[] = {
        {"1A2B3C4D", "half-id", {"-N", "-s", "LPC"}, "Got no response from chip"},
        {"5E6F7081", "silent", {"-N", "-s", "USB"}, "Got no response from chip"},
        {"5E6F7081", "complain", {"-N", "-s", "USB"}, "Got no response from chip"},
        {"5E6F7081", "bad-complete", {"-U", "-t", "RECOVER", "-s", "USB"}, "Could not get Device Identifier"},
        {"6A6B6C6D", "silent", {"-N", "-s", "UART"}, "Got no response from chip"},
        {"", "", {"-N", "-s", "/dev/null-no-such-port"}, "Got no response from chip"},
        {"", "", {"-U", "-t", "RECOVER"}, "Must specify the serial port used for connecting"},
        {"",
         "",
         {"-N", "-s", "USB", "-f", "any.deze"},
         "Add serial number or remove the deze filename to use a default recovery image.\nGot no response from chip"},
    };
    for (Case& c : cases) {
        if (*c.fault) {
            ASSERT_EQ(Control(std::string("rom-fault ") + c.serial + " " + c.fault), "") << c.fault;
        }
        for (std::string& arg : c.args)
            arg = arg == "LPC" ? lpcPort : arg == "UART" ? uartPort : arg;
        ProcessResult r = updater(c.args);
        EXPECT_EQ(r.status, 1) << c.fault << r.out << r.err;
        EXPECT_FALSE(r.timedOut);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.fault << "\n" << r.err;
        EXPECT_EQ(r.out.find("[ 00000000"), std::string::npos) << r.out;
        if (*c.fault) {
            ASSERT_EQ(Control(std::string("rom-fault ") + c.serial + " none"), "");
        }
        if (*c.serial) {
            ASSERT_EQ(Control(std::string("rom-reset ") + c.serial), "");
        }
    }
}

TEST_F(Recovery, AServerThatDoesNotKnowThePartOrAnImageToPersonaliseStopsBeforeTheFlash) {
    // A fingerprint the server has no entry for.
    TempDir empty;
    UpdateServer blank(empty.path());
    ASSERT_TRUE(blank.Running());
    ProcessResult r =
        RunProcess({UPDATER_BIN, "-U", "-t", "RECOVER", "-s", lpcPort, "-u", blank.URL(), "-i", store.path()}, {}, 180);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to retrieve recovery information from Tavrin server"), std::string::npos) << r.err;
    // An image that would need personalising.
    ImageSpec spec;
    spec.model = "SwitchL1";
    std::string path = WriteUpdateImage(files / "serialized.deze", spec);
    ASSERT_EQ(Control("rom-reset 1A2B3C4D"), "");
    r = updater({"-U", "-t", "RECOVER", "-s", lpcPort, "-d", "1A2B3C4D", "-f", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Updater does not support offline recovery"), std::string::npos) << r.err;
    EXPECT_EQ(Control("rom 1A2B3C4D").find("running"), std::string::npos);
}

// An i.MX recovery that stops after the fingerprint (the server does not know
// the part) leaves the live loader running; the next run reads the
// fingerprint there and finishes, without a power cycle.
TEST_F(Recovery, AnImxPartLeftInItsLiveLoaderIsRecoveredByTheNextRun) {
    ASSERT_EQ(updater({"-N", "-s", "USB"}).status, 0); // the store holds the live loader from here
    ASSERT_TRUE(WaitUntil([] { return Control("rom 5E6F7081").find(" rom") != std::string::npos; }));
    TempDir empty;
    UpdateServer blank(empty.path());
    ASSERT_TRUE(blank.Running());
    ProcessResult r =
        RunProcess({UPDATER_BIN, "-U", "-t", "RECOVER", "-s", "USB", "-u", blank.URL(), "-i", store.path()}, {}, 180);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to retrieve recovery information from Tavrin server"), std::string::npos) << r.err;
    r = updater({"-U", "-t", "RECOVER", "-s", "USB"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(imxFlashMismatch("5E6F7081"), "");
    EXPECT_TRUE(WaitUntil([] { return Control("present 5E6F7081") == "1"; }, 30000));
}

// Part 6A6B6C6D's live loader is left running (a recovery over its UART that
// stopped after the fingerprint) while part 5E6F7081 waits in its ROM on USB:
// a run for the part on USB neither reads nor resets nor flashes the other.
TEST_F(Recovery, ALiveLoaderThisRunDidNotStartIsNotTakenForThePartAskedFor) {
    ASSERT_EQ(updater({"-N", "-s", uartPort}).status, 0); // the store holds the live loader from here
    ASSERT_TRUE(WaitUntil([] { return Control("rom 6A6B6C6D").find(" rom") != std::string::npos; }));
    TempDir empty;
    UpdateServer blank(empty.path());
    ASSERT_TRUE(blank.Running());
    ProcessResult left = RunProcess(
        {UPDATER_BIN, "-U", "-t", "RECOVER", "-s", uartPort, "-u", blank.URL(), "-i", store.path()}, {}, 180);
    ASSERT_EQ(left.status, 1) << left.out << left.err;
    ASSERT_TRUE(WaitUntil([] { return Control("present 6A6B6C6D") == "1"; }, 30000)) << Control("rom 6A6B6C6D");
    std::string otherFlash = Control("flash 6A6B6C6D");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-N", "-s", "USB"}, std::vector<std::string>{"-U", "-t", "RECOVER", "-s", "USB"}}) {
        ProcessResult r = updater(args);
        EXPECT_EQ(r.status, 1) << args[0] << r.out << r.err;
        EXPECT_NE(r.err.find("1 live loader already runs on USB (as DEADDEAD), and a part waits in its boot ROM on "
                             "USB: cannot tell which part is the one asked for"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(r.out.find(kUartPrint), std::string::npos) << r.out;
        EXPECT_EQ(Control("present 6A6B6C6D"), "1"); // not reset
        EXPECT_EQ(Control("flash 6A6B6C6D"), otherFlash);
        EXPECT_NE(Control("rom 5E6F7081").find(" rom"), std::string::npos);
    }
}

TEST_F(Recovery, AnEmptyOrForeignLatestDownloadIsDownloadedAgain) {
    // Left by a download that failed, or naming a file outside the device's folder.
    for (const char* value : {"", "../../99528561.deze"}) {
        TempDir fresh;
        std::filesystem::create_directories(fresh / "updater/DEADDEAD");
        WriteFileText(fresh / "updater/DEADDEAD/.settings", std::string("LATEST_DOWNLOAD=") + value + "\n");
        ProcessResult r =
            RunProcess({UPDATER_BIN, "-N", "-s", "USB", "-u", server->URL(), "-i", fresh.path()}, {}, 180);
        ASSERT_EQ(r.status, 0) << value << r.out << r.err;
        EXPECT_NE(r.out.find(kUsbPrint), std::string::npos);
        EXPECT_NE(ReadFileText(fresh / "updater/DEADDEAD/99528561.deze"), "") << value;
        ASSERT_EQ(Control("rom-reset 5E6F7081"), "");
        ASSERT_TRUE(WaitUntil([] { return Control("rom 5E6F7081").find("/dev/hidraw") != std::string::npos; }));
    }
}

} // namespace
