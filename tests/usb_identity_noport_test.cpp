// When the host cannot name USB ports, a DEADDEAD loader is told from
// another only by what it says: its serial number, or the chip identifier the
// device reported before LOAD. An update whose device comes back as DEADDEAD
// beside another unit parked in its loader finds its own; one whose loader
// says nothing that ties it stops before the firmware stage, says why and
// what to do, and writes neither. Two updates at once each write their own.
// Runs under orvane-sim --run with tests/data/usb_identity_noport_fleet.txt.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/RunProcess.h"
#include "support/SimControl.h"
#include "support/UpdateImages.h"
#include "support/Wait.h"

namespace {

class UsbIdentityNoPort : public ::testing::Test {
  protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    void Reset() {
        for (const char* serial : {"0012AB3F", "5A5A0001"}) {
            ASSERT_EQ(Control(std::string("fault ") + serial + " none"), "");
            ASSERT_EQ(Control(std::string("anonymous-loader ") + serial + " 0"), "");
            ASSERT_EQ(Control(std::string("chipid ") + serial + " 1"), "");
        }
    }
    ProcessResult updater(const std::string& serial, const std::string& image, const std::string& store) {
        return RunProcess({UPDATER_BIN, "-X", "0x1", "-U", "-d", serial, "-f", image, "-i", store}, {}, 180);
    }
    std::string flashMismatch(const std::string& serial, const ImageSpec& spec) {
        std::string path = files / ("flash-" + serial);
        if (Control("flash " + serial + " " + path).rfind("error", 0) == 0) return "no flash report";
        return CompareFlash(ReadSegments(path), ExpectedFlash(MakeUpdateImage(spec), std::stoul(serial, nullptr, 16)));
    }

    TempDir files;
};

} // namespace

// The device comes back as DEADDEAD beside the parked unit: what its loader says decides.
TEST_F(UsbIdentityNoPort, ALoaderIsTakenOnlyWhenWhatItSaysTiesItToTheDevice) {
    struct Case {
        const char* name;
        std::vector<const char*> commands; // to the simulator
        bool written;                      // the device is updated (else nothing is written to either)
    } cases[] = {
        {"both loaders answer their own serial numbers", {}, true},
        {"both loaders answer as DEADDEAD, with their chip identifiers",
         {"anonymous-loader 0012AB3F 1", "anonymous-loader 5A5A0001 1"},
         true},
        {"both loaders answer as DEADDEAD, without chip identifiers",
         {"anonymous-loader 0012AB3F 1", "anonymous-loader 5A5A0001 1", "chipid 0012AB3F 0", "chipid 5A5A0001 0"},
         false},
    };
    int build = 99528580;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        ASSERT_TRUE(WaitUntil([] { return Control("present 0012AB3F") == "1"; }, 30000));
        ASSERT_EQ(Control("fault 0012AB3F load-drop:1"), "");
        ASSERT_EQ(Control("fault 0012AB3F deaddead"), "");
        for (const char* command : c.commands)
            ASSERT_EQ(Control(command), "");
        std::string parkedRequests = Control("requests 5A5A0001"), parkedFlash = Control("flash 5A5A0001");
        std::string ownFlash = Control("flash 0012AB3F");
        ImageSpec spec;
        spec.build = std::to_string(build++);
        std::string path = WriteUpdateImage(files / (spec.build + ".deze"), spec);
        TempDir store; // a store of its own: no chip identifier on record from the cases before
        ProcessResult r = updater("0012AB3F", path, store.path());
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_NE(r.err.find("Device 0012AB3F is at USB place ''; 1 other loader(s) on the bus;"), std::string::npos)
            << r.err;
        if (c.written) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(flashMismatch("0012AB3F", spec), "");
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("A loader on USB answers as DEADDEAD, and nothing ties it to device 0012AB3F (the "
                                 "device reported no chip identifier, and the host does not name its USB port): "
                                 "nothing was written to it. If it is the unit you mean, update it on purpose with "
                                 "-d DEADDEAD"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find("Transferring firmware block"), std::string::npos) << r.out;
            EXPECT_EQ(Control("flash 0012AB3F"), ownFlash);
            // The stranded loader goes back to its application for the next case.
            ASSERT_EQ(Control("anonymous-loader 0012AB3F 0"), "");
            ASSERT_EQ(Control("chipid 0012AB3F 1"), "");
            ImageSpec rescue;
            rescue.build = std::to_string(build++);
            std::string again = WriteUpdateImage(files / (rescue.build + ".deze"), rescue);
            ASSERT_EQ(Control("fault 0012AB3F none"), "");
            r = updater("0012AB3F", again, store.path());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(flashMismatch("0012AB3F", rescue), "");
        }
        // The parked unit took no request of the upgrade protocol.
        EXPECT_EQ(Control("requests 5A5A0001"), parkedRequests);
        EXPECT_EQ(Control("flash 5A5A0001"), parkedFlash);
    }
}

// Two updates at once, the device's and the parked unit's, both loaders
// answering as DEADDEAD on unnamed ports: each unit gets its own image (its
// own serial number in its flash), never the other's. Last: it takes the
// parked unit out of its loader.
TEST_F(UsbIdentityNoPort, TwoUpdatesAtOnceEachWriteTheirOwnUnit) {
    ASSERT_TRUE(WaitUntil([] { return Control("present 0012AB3F") == "1"; }, 30000));
    for (const char* command : {"anonymous-loader 0012AB3F 1", "anonymous-loader 5A5A0001 1"})
        ASSERT_EQ(Control(command), "");
    TempDir store, otherStore;
    // The parked unit's chip identifier, as its own earlier update recorded it.
    ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", otherStore.path() + "/updater/5A5A0001"}).status, 0);
    WriteFileText(otherStore.path() + "/updater/5A5A0001/.settings", "CHIP_ID=" + Control("chipid 5A5A0001") + "\n");
    ImageSpec mine, theirs;
    mine.build = "99528590";
    theirs.build = "99528591";
    std::string minePath = WriteUpdateImage(files / "mine.deze", mine);
    std::string theirsPath = WriteUpdateImage(files / "theirs.deze", theirs);
    ProcessResult first, second;
    std::thread other([&] { second = updater("5A5A0001", theirsPath, otherStore.path()); });
    first = updater("0012AB3F", minePath, store.path());
    other.join();
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(flashMismatch("0012AB3F", mine), "");
    EXPECT_EQ(flashMismatch("5A5A0001", theirs), "");
}
