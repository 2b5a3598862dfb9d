// The device table, build list, fingerprint and JWT lines, and build ordering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OutputFormats.h"
#include "UpdateServerRequest.h"
#include "support/CaptureDisplay.h"

using namespace cli;

namespace {

// Builds a DeviceInfo for the table tests. Module and router are fixed at 6 so their columns print
// "06", and error defaults to aErrNone.
DeviceInfo device(uint32_t type, uint32_t serial, uint32_t model, uint8_t major, uint8_t minor, uint32_t patch,
                  uint32_t build, const std::string& name, aErr error = aErrNone) {
    DeviceInfo d;
    d.spec.type = type;
    d.spec.serialNumber = serial;
    d.spec.module = 6;
    d.spec.router = 6;
    d.spec.model = model;
    d.major = major;
    d.minor = minor;
    d.patch = patch;
    d.build = build;
    d.deviceName = name;
    d.error = error;
    return d;
}

} // namespace

// The USB table prints the version as major.minor.patch with the build right-aligned in ten
// columns, and it shows model 4 by name. The non-printing character in the device name is replaced
// with '?'. A device with an error prints only its serial, followed by the error's number and
// message.
TEST(DeviceTable, UsbRowsAndErrorRow) {
    CaptureDisplay display;
    std::vector<DeviceInfo> list = {device(USB, 0x40F5849A, 4, 2, 10, 4, 99528558, "Bench\x1b[2J"),
                                    device(USB, 0x0012AB3F, 5, 0, 0, 0, 0, "", aErrBusy)};
    // The transport argument picks the heading's label.
    _display_device_list(display, list, USB);
    EXPECT_EQ(display.info, (std::vector<std::string>{
                                "Discovered Devices: (USB)",
                                "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
                                "    40F5849A  06       06      HubLite2x4     2.10.4 (  99528558)         Bench?[2J",
                                "    0012AB3F  [Error (5): Is someone else connected to this device?]",
                            }));
}

// For a TCPIP device the error does not replace the row. An IP column is added even though the
// transport passed is 0, which prints as Unknown.
TEST(DeviceTable, TcpipRowsShowWhateverTheError) {
    CaptureDisplay display;
    DeviceInfo d = device(TCPIP, 0xD272031D, 15, 2, 10, 3, 7, "", aErrConnection);
    d.spec.t.ip.ipAddress = 0x0A6433C6; // 198.51.100.10 in network order
    // Router prints as two hex digits, so 0x10 shows as "10".
    d.spec.router = 0x10;
    _display_device_list(display, {d}, 0);
    EXPECT_EQ(
        display.info,
        (std::vector<std::string>{
            "Discovered Devices: (Unknown)",
            "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name",
            "    D272031D  06       10      RouterR1       2.10.3 (         7)        [198.51.100.10]    ",
        }));
}

TEST(DeviceTable, EmptyList) {
    CaptureDisplay display;
    // An empty list still prints the heading, then one line saying no devices were found.
    _display_device_list(display, {}, TCPIP);
    EXPECT_EQ(display.info, (std::vector<std::string>{"Discovered Devices: (TCPIP)", "    No devices found."}));
}

// Builds are sorted newest version first, comparing each part as a number, so 1.10.0 ranks above
// 1.9.0. 1.256.0 lands below 1.9.0, and "bogus", which does not split, comes last. Both columns
// are padded to 15 characters, and a longer build is cut to 15.
TEST(BuildList, SortedNewestFirstAndCut) {
    CaptureDisplay display;
    BuildMap builds = {
        {"100", "1.9.0"}, {"101", "1.10.0"}, {"102", "2.0.1"}, {"1234567890123456789", "bogus"}, {"103", "1.256.0"}};
    // The serial prints as eight upper-case hex digits.
    _display_builds(display, builds, 0x40F5849A);
    EXPECT_EQ(display.info, (std::vector<std::string>{
                                "Build List for device [40F5849A]:\n",
                                "Build          \tVersion        ",
                                "102            \t2.0.1          ",
                                "101            \t1.10.0         ",
                                "100            \t1.9.0          ",
                                "103            \t1.256.0        ",
                                "123456789012345\tbogus          ",
                            }));
    CaptureDisplay none;
    _display_builds(none, {}, 0x12);
    EXPECT_EQ(none.info, std::vector<std::string>{"No builds found for device [00000012]"});
}

// _sortVersion must be a strict weak ordering for std::sort. The loop checks that no entry sorts
// before its predecessor, and that entries which tie keep ascending build keys.
TEST(BuildList, SortIsAStrictOrderingOnLargeLists) {
    // Mixed valid and invalid versions in numbers that once broke std::sort.
    BuildMap builds;
    for (int i = 0; i < 200; ++i) {
        // Every third build gets an unparsable version and the rest repeat a small set of
        // versions, so both invalid entries and ties are plentiful.
        std::string version = (i % 3 == 0) ? "x.y" : std::to_string(i % 5) + "." + std::to_string(i % 7) + ".0";
        builds[std::to_string(1000 + i)] = version;
    }
    auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    ASSERT_EQ(sorted.size(), builds.size());
    for (size_t i = 1; i < sorted.size(); ++i) {
        EXPECT_FALSE(UpdateServerRequest::_sortVersion(sorted[i], sorted[i - 1])) << i;
        if (!UpdateServerRequest::_sortVersion(sorted[i - 1], sorted[i])) {
            EXPECT_LT(sorted[i - 1].first, sorted[i].first) << "ties keep build order";
        }
    }
    // Unparsable versions sort after every valid one.
    EXPECT_EQ(sorted.back().second, "x.y");
}

// Only exactly three dot-separated parts are split, empty parts included. Two parts, four parts or
// an empty string give an empty result.
TEST(BuildList, SplitVersion) {
    using V = std::vector<std::string>;
    EXPECT_EQ(UpdateServerRequest::SplitOrvaneVersion("1.2.3"), (V{"1", "2", "3"}));
    EXPECT_EQ(UpdateServerRequest::SplitOrvaneVersion("2..0"), (V{"2", "", "0"}));
    EXPECT_TRUE(UpdateServerRequest::SplitOrvaneVersion("1.2").empty());
    EXPECT_TRUE(UpdateServerRequest::SplitOrvaneVersion("2.12.0.1").empty());
    EXPECT_TRUE(UpdateServerRequest::SplitOrvaneVersion("").empty());
}

// Fingerprint words print as eight-digit upper-case hex inside brackets, and an unset word prints
// as zeros. A JWT prints as given, and an empty one as an empty line.
TEST(FingerprintAndJwt, Lines) {
    CaptureDisplay display;
    Fingerprint f;
    f.words[0] = 0x1;
    f.words[1] = 0xABCDEF01;
    f.words[3] = 0xFFFFFFFF;
    _display_fingerprint(display, f);
    _display_jwt(display, "aa.bb.cc");
    _display_jwt(display, "");
    EXPECT_EQ(display.info, (std::vector<std::string>{"[ 00000001 ABCDEF01 00000000 FFFFFFFF ]", "aa.bb.cc", ""}));
}
