// deze-tool end to end: create from a manifest, info, encode; read back by DezeFile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DezeFile.h"
#include "DezeImage.h"
#include "support/RunProcess.h"

// Builds an image with the tool from a manifest with one block of every kind plus raw type 12, and
// checks DezeFile reads each field back. It then checks the info listing, encodes with a four-word
// key, and confirms DezeFile's decoder restores the firmware.
TEST(DezeTool, CreateInfoAndEncodeRoundTrip) {
    TempDir dir;
    WriteFileText(dir / "loader.bin", "LOADER-CODE");
    WriteFileText(dir / "image.manifest", "# every block type\n"
                                          "format 1.1\n"
                                          "info build=99528558 version=2.10.4 serial=0012AB3F model=HubLite2x4\n"
                                          "serial-offsets serial=0x10FC descriptor=0x1010\n"
                                          "entry 0x20002000\n"
                                          "loader address=0x20000000 file=loader.bin flags=3\n"
                                          "firmware address=0x1000 random=9 size=256 flags=1\n"
                                          "firmware address=0 code=4 size=20000\n"
                                          "block type=12 hex=CAFE\n");
    ProcessResult r = RunProcess({DEZE_TOOL_BIN, "create", dir / "image.manifest", dir / "image.deze"});
    ASSERT_EQ(r.status, 0) << r.err;

    DezeFile file((dir / "image.deze").c_str());
    EXPECT_TRUE(DezeFile::VerifyFile((dir / "image.deze").c_str()));
    EXPECT_EQ(file.BlockCount(), 7u);
    EXPECT_EQ(file.GetBuild(), 99528558u);
    EXPECT_EQ(file.GetVersion(), "2.10.4");
    EXPECT_EQ(file.GetSerialNumber(), 0x0012AB3Fu);
    EXPECT_TRUE(file.ValidateModel("HubLite2x4"));
    EXPECT_EQ(file.SerialNumberAddress(), 0x10FCu);
    EXPECT_EQ(file.DescriptorAddress(), 0x1010u);
    auto loader = file.FindBlocks(BLOCK_LOADER);
    ASSERT_EQ(loader.size(), 1u);
    EXPECT_EQ(loader[0].address, 0x20000000u);
    EXPECT_EQ(loader[0].flags, 3);
    // The loader payload after the four address bytes is exactly the 11 bytes of loader.bin.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(loader[0].data) + 4, loader[0].length - 4), "LOADER-CODE");
    auto firmware = file.FindBlocks(BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 2u);
    EXPECT_EQ(firmware[0].flags, 1);
    EXPECT_EQ(std::vector<uint8_t>(firmware[1].data + 4, firmware[1].data + firmware[1].length),
              deze::CodeLike(4, 20000));
    // 0x20002000 is stored high byte first, so the second data byte is 0x00.
    EXPECT_EQ(file.FindBlocks(BLOCK_ENTRY_ADDRESS)[0].data[1], 0x00);
    // hex=CAFE gives two data bytes, and with no address prefix on an unknown type, the length is
    // 2.
    EXPECT_EQ(file.FindBlocks(static_cast<BLOCK_TYPE>(12))[0].length, 2u);

    r = RunProcess({DEZE_TOOL_BIN, "info", dir / "image.deze"});
    ASSERT_EQ(r.status, 0) << r.err;
    char checksum[16];
    // The checksum is formatted as eight upper-case hex digits to match the info listing.
    snprintf(checksum, sizeof checksum, "%08X", file.Checksum());
    EXPECT_NE(r.out.find(std::string("checksum   ") + checksum + " (byte sum)"), std::string::npos) << r.out;
    // The loader row shows length 15: 11 file bytes plus 4 address bytes.
    EXPECT_NE(r.out.find("  3  0  loader              3          15  0x20000000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("model      [HubLite2x4      ]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("entry      0x20002000"), std::string::npos) << r.out;

    // Each key word is given as hex text; "0" shows that a single digit is accepted.
    r = RunProcess(
        {DEZE_TOOL_BIN, "encode", dir / "image.deze", dir / "encoded.deze", "1A2B3C4D", "0", "FFFFFFFF", "00C0FFEE"});
    ASSERT_EQ(r.status, 0) << r.err;
    DezeFile encoded((dir / "encoded.deze").c_str());
    auto scrambled = encoded.FindBlocks(BLOCK_FIRMWARE);
    EXPECT_NE(std::vector<uint8_t>(scrambled[1].data + 4, scrambled[1].data + scrambled[1].length),
              deze::CodeLike(4, 20000));
    const uint32_t key[4] = {0x1A2B3C4D, 0, 0xFFFFFFFF, 0x00C0FFEE};
    encoded.DecodeFirmwareBlocks(key);
    auto decoded = encoded.FindBlocks(BLOCK_FIRMWARE);
    // Whole block data, address bytes included, is compared with the blocks of the unencoded file,
    // which is still loaded.
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(std::vector<uint8_t>(decoded[i].data, decoded[i].data + decoded[i].length),
                  std::vector<uint8_t>(firmware[i].data, firmware[i].data + firmware[i].length));
}

// Bad input gives exit status 1 with a message on standard error, and a run with no arguments
// gives 2. The encode call has both a junk input and a non-hex key word "zz", so it only shows
// that one of them is refused.
TEST(DezeTool, RefusesBadInput) {
    TempDir dir;
    WriteFileText(dir / "bad.manifest", "firmware address=0x10\n");
    ProcessResult r = RunProcess({DEZE_TOOL_BIN, "create", dir / "bad.manifest", dir / "out.deze"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 1: block needs file="), std::string::npos) << r.err;
    WriteFileText(dir / "junk.deze", "deze\x01\x01 not zlib");
    r = RunProcess({DEZE_TOOL_BIN, "info", dir / "junk.deze"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a complete zlib stream"), std::string::npos) << r.err;
    r = RunProcess({DEZE_TOOL_BIN, "encode", dir / "junk.deze", dir / "x", "1", "2", "3", "zz"});
    EXPECT_EQ(r.status, 1);
    r = RunProcess({DEZE_TOOL_BIN});
    EXPECT_EQ(r.status, 2);
}
