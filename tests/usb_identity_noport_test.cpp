// When the host cannot name USB ports, nothing tells two DEADDEAD loaders
// apart: an update whose device comes back as DEADDEAD beside another unit
// parked in its loader stops before the firmware stage, says why and what to
// do, and writes neither. Runs under orvane-sim --run with
// tests/data/usb_identity_noport_fleet.txt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunProcess.h"
#include "support/SimControl.h"
#include "support/UpdateImages.h"
#include "support/Wait.h"

TEST(UsbIdentityNoPort, TwoLoadersNothingTellsApartStopTheUpdateBeforeTheFirmwareStage) {
    TempDir store, files;
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
    ASSERT_EQ(Control("fault 0012AB3F load-drop:1"), "");
    ASSERT_EQ(Control("fault 0012AB3F deaddead"), "");
    std::string parkedRequests = Control("requests 5A5A0001"), parkedFlash = Control("flash 5A5A0001");
    std::string ownFlash = Control("flash 0012AB3F");
    ImageSpec spec;
    std::string path = WriteUpdateImage(files / "update.deze", spec);
    ProcessResult r =
        RunProcess({UPDATER_BIN, "-X", "0x1", "-U", "-d", "0012AB3F", "-f", path, "-i", store.path()}, {}, 180);
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Device 0012AB3F is at USB place ''; 1 other loader(s) on the bus."), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Cannot tell which DEADDEAD loader on USB is device 0012AB3F"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Transferring firmware block"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Update time: "), std::string::npos) << r.out;
    // Neither unit took a firmware-stage packet.
    EXPECT_EQ(Control("requests 5A5A0001"), parkedRequests);
    EXPECT_EQ(Control("flash 5A5A0001"), parkedFlash);
    EXPECT_EQ(Control("flash 0012AB3F"), ownFlash);
    ASSERT_EQ(Control("fault 0012AB3F none"), "");
}
