// Every byte to the device it was meant for: "Updater -U" over USB beside
// another unit parked in its loader (DEADDEAD on another port). The update
// follows its own device through its loader, even when that loader comes
// back as DEADDEAD too; the parked unit never receives an upgrade packet.
// Runs under orvane-sim --run with tests/data/usb_identity_fleet.txt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunProcess.h"
#include "support/SimControl.h"
#include "support/UpdateImages.h"
#include "support/Wait.h"

namespace {

class UsbIdentity : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Control("fault 0012AB3F none"), "");
        ASSERT_TRUE(WaitUntil([] { return Control("present 0012AB3F") == "1"; }, 30000));
        parkedRequests = Control("requests 5A5A0001");
        parkedFlash = Control("flash 5A5A0001");
    }
    ProcessResult updater(std::vector<std::string> args) {
        args.insert(args.begin(), UPDATER_BIN);
        args.insert(args.end(), {"-i", store.path()});
        return RunProcess(args, {}, 180);
    }
    std::string flashMismatch(const std::string& serial, const ImageSpec& spec) {
        std::string path = files / ("flash-" + serial);
        if (Control("flash " + serial + " " + path).rfind("error", 0) == 0) return "no flash report";
        return CompareFlash(ReadSegments(path), ExpectedFlash(MakeUpdateImage(spec), std::stoul(serial, nullptr, 16)));
    }
    // The parked unit took no request of the upgrade protocol, and its flash is as it was.
    void ExpectParkedUntouched() {
        EXPECT_EQ(Control("requests 5A5A0001"), parkedRequests);
        EXPECT_EQ(Control("flash 5A5A0001"), parkedFlash);
    }

    TempDir store, files;
    std::string parkedRequests, parkedFlash;
};

} // namespace

// Both units show DEADDEAD in their loaders: only the one on the device's own port is written.
TEST_F(UsbIdentity, ALoaderBackAsDeaddeadIsFoundOnItsOwnPortNotOnTheParkedUnits) {
    struct Case {
        const char* name;
        std::vector<const char*> commands; // to the simulator, about 0012AB3F
    } cases[] = {
        {"back as DEADDEAD 1 s after LOAD", {"fault 0012AB3F load-drop:1", "fault 0012AB3F deaddead"}},
        {"LOAD unanswered, back as DEADDEAD", {"fault 0012AB3F load-vanish:1", "fault 0012AB3F deaddead"}},
        {"drops 900 ms after LOAD, back as DEADDEAD",
         {"fault 0012AB3F load-drop-after:900:1000", "fault 0012AB3F deaddead"}},
        // Its loader does not know its serial number either: its chip identifier and its port tell.
        {"loader answers as DEADDEAD", {"anonymous-loader 0012AB3F 1"}},
        {"loader answers as DEADDEAD and reports no chip identifier",
         {"anonymous-loader 0012AB3F 1", "chipid 0012AB3F 0"}},
    };
    int build = 99528570;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WaitUntil([] { return Control("present 0012AB3F") == "1"; }, 30000));
        ASSERT_EQ(Control("fault 0012AB3F none"), "");
        ASSERT_EQ(Control("anonymous-loader 0012AB3F 0"), "");
        ASSERT_EQ(Control("chipid 0012AB3F 1"), "");
        for (const char* command : c.commands)
            ASSERT_EQ(Control(command), "");
        ImageSpec spec;
        spec.build = std::to_string(build++);
        std::string path = WriteUpdateImage(files / (spec.build + ".deze"), spec);
        ProcessResult r = updater({"-X", "0x1", "-U", "-d", "0012AB3F", "-f", path});
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The host knows where the device is, and the other loader is counted before LOAD.
        EXPECT_NE(r.err.find("Device 0012AB3F is at USB place '1-1'; 1 other loader(s) on the bus;"), std::string::npos)
            << r.err;
        EXPECT_EQ(flashMismatch("0012AB3F", spec), "");
        ExpectParkedUntouched();
    }
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
    ASSERT_EQ(Control("anonymous-loader 0012AB3F 0"), "");
    ASSERT_EQ(Control("chipid 0012AB3F 1"), "");
}

// A device that is not on the bus is never taken for one of several loaders.
TEST_F(UsbIdentity, AnAbsentDeviceIsNotTakenForAParkedLoader) {
    ImageSpec spec;
    std::string path = WriteUpdateImage(files / "absent.deze", spec);
    ProcessResult r = updater({"-U", "-d", "0BADF00D", "-f", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("Update time: "), std::string::npos) << r.out;
    ExpectParkedUntouched();
}

// A lone unit in its loader that answers as DEADDEAD is not an absent device:
// nothing ties it to the device asked for, so nothing is written to it.
TEST_F(UsbIdentity, AnAbsentDeviceIsNotTakenForALoneLoaderAnsweringDeaddead) {
    ASSERT_EQ(Control("anonymous-loader 5A5A0001 1"), "");
    ImageSpec spec;
    std::string path = WriteUpdateImage(files / "absent.deze", spec);
    ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", store.path() + "/updater/0BADF00D"}).status, 0);
    for (const char* record : {"", "CHIP_ID=00000001:00000002:00000003:00000004\n"}) {
        SCOPED_TRACE(record);
        WriteFileText(store.path() + "/updater/0BADF00D/.settings", record);
        ProcessResult r = updater({"-U", "-d", "0BADF00D", "-f", path});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // Without a record, nothing ties the loader; with one, the loader's words are another unit's.
        EXPECT_NE(r.err.find(*record ? "Failed to connect to module [0BADF00D]" : "Device 0BADF00D is not on the bus."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("answers as its loader"), std::string::npos) << r.out;
        ExpectParkedUntouched();
    }
    ASSERT_EQ(Control("anonymous-loader 5A5A0001 0"), "");
}

// Last, as it takes the parked unit out of its loader: a unit left in its
// loader answering as DEADDEAD is taken for the device whose chip identifier
// the store recorded before that update stopped, and only then.
TEST_F(UsbIdentity, AParkedLoaderIsTakenForTheDeviceWhoseChipIdentifierTheStoreRecorded) {
    ASSERT_EQ(Control("anonymous-loader 5A5A0001 1"), "");
    std::string words = Control("chipid 5A5A0001");
    ASSERT_EQ(words.size(), 35u) << words;
    ImageSpec spec;
    std::string path = WriteUpdateImage(files / "parked.deze", spec);
    ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", store.path() + "/updater/5A5A0001"}).status, 0);
    WriteFileText(store.path() + "/updater/5A5A0001/.settings", "CHIP_ID=" + words + "\n");
    ProcessResult r = updater({"-U", "-d", "5A5A0001", "-f", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Device 5A5A0001 answers as its loader (DEADDEAD): updating it there"), std::string::npos)
        << r.out;
    EXPECT_EQ(flashMismatch("5A5A0001", spec), "");
}
