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
        std::vector<const char*> faults; // on 0012AB3F
    } cases[] = {
        {"back as DEADDEAD 1 s after LOAD", {"load-drop:1", "deaddead"}},
        {"LOAD unanswered, back as DEADDEAD", {"load-vanish:1", "deaddead"}},
        {"drops 900 ms after LOAD, back as DEADDEAD", {"load-drop-after:900:1000", "deaddead"}},
    };
    int build = 99528570;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WaitUntil([] { return Control("present 0012AB3F") == "1"; }, 30000));
        ASSERT_EQ(Control("fault 0012AB3F none"), "");
        for (const char* fault : c.faults)
            ASSERT_EQ(Control(std::string("fault 0012AB3F ") + fault), "");
        ImageSpec spec;
        spec.build = std::to_string(build++);
        std::string path = WriteUpdateImage(files / (spec.build + ".deze"), spec);
        ProcessResult r = updater({"-X", "0x1", "-U", "-d", "0012AB3F", "-f", path});
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The host knows where the device is, and the other loader is counted before LOAD.
        EXPECT_NE(r.err.find("Device 0012AB3F is at USB place '1-1'; 1 other loader(s) on the bus."), std::string::npos)
            << r.err;
        EXPECT_EQ(flashMismatch("0012AB3F", spec), "");
        ExpectParkedUntouched();
    }
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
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
