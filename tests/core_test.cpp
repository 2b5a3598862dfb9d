// Errors, packets, UEI helpers, link specifiers, versions and model names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aDefs.h"
#include "aError.h"
#include "aPacket.h"
#include "aUEI.h"
#include "aVersion.h"

// Codes outside the table, including negative values and the smallest int, fall back to
// "aErrUnknown" and "Unknown error" rather than being used as an index.
TEST(Error, TextsAndOutOfRangeCodes) {
    EXPECT_STREQ(aError_GetErrorText(aErrNone), "aErrNone");
    EXPECT_STREQ(aError_GetErrorText(aErrPacket), "aErrPacket");
    EXPECT_STREQ(aError_GetErrorDescription(aErrNotReady), "Not ready, no bytes available");
    EXPECT_STREQ(aError_GetErrorText(aErrUnknown), "aErrUnknown");
    for (int code : {35, 1000, -1, -2147483647 - 1}) {
        EXPECT_STREQ(aError_GetErrorText(static_cast<aErr>(code)), "aErrUnknown") << code;
        EXPECT_STREQ(aError_GetErrorDescription(static_cast<aErr>(code)), "Unknown error") << code;
    }
}

// One byte stream fed to a fresh packet. Only the result of the last byte and completeness on
// either side of it are checked.
struct AssemblyCase {
    const char* name;
    std::vector<uint8_t> bytes;
    aErr lastResult;     // result of feeding the last byte
    bool completeBefore; // complete after the next-to-last byte
    bool completeAfter;  // complete after the last byte
};

class PacketAssembly : public ::testing::TestWithParam<AssemblyCase> {};

// Every byte but the last must return aErrNone. Completeness is sampled just before the last byte
// is fed, and Destroy must set the caller's pointer to null.
TEST_P(PacketAssembly, FeedsBytes) {
    const AssemblyCase& c = GetParam();
    aPacket* packet = aPacket_Create();
    ASSERT_NE(packet, nullptr);
    aErr err = aErrNone;
    bool before = false;
    for (size_t i = 0; i < c.bytes.size(); ++i) {
        if (i + 1 == c.bytes.size()) before = aPacket_IsComplete(packet);
        err = aPacket_AddByte(packet, c.bytes[i]);
        if (i + 1 < c.bytes.size()) {
            ASSERT_EQ(err, aErrNone) << "byte " << i;
        }
    }
    EXPECT_EQ(err, c.lastResult);
    EXPECT_EQ(before, c.completeBefore);
    EXPECT_EQ(aPacket_IsComplete(packet), c.completeAfter);
    aPacket_Destroy(&packet);
    EXPECT_EQ(packet, nullptr);
}

// Address 4, length 28 and 28 data bytes make the largest packet accepted, since 29 is refused in
// LengthTooLong. The extra 0x55 then meets a full packet.
std::vector<uint8_t> fullPacketPlusOne() {
    std::vector<uint8_t> bytes = {4, 28};
    for (int i = 0; i < 28; ++i)
        bytes.push_back(static_cast<uint8_t>(i));
    bytes.push_back(0x55);
    return bytes;
}

// A packet is an address byte, a length byte, then that many data bytes. Address 0 is refused on
// the first byte. After a complete one-byte packet another byte gives aErrPacket and clears
// completeness. After a complete empty packet the next byte is accepted, as the AfterEmptyIsLength
// name says, and leaves the packet incomplete. The lambda turns each case name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketAssembly,
    ::testing::Values(AssemblyCase{"EmptyPacket", {0x04, 0x00}, aErrNone, false, true},
                      AssemblyCase{"ThreeData", {0x04, 0x03, 0x01, 0x02, 0x03}, aErrNone, false, true},
                      AssemblyCase{"ZeroAddress", {0x00}, aErrPacket, false, false},
                      AssemblyCase{"LengthTooLong", {0x04, 29}, aErrPacket, false, false},
                      AssemblyCase{"AfterFull28", fullPacketPlusOne(), aErrOverrun, true, false},
                      AssemblyCase{"AfterShortComplete", {0x04, 0x01, 0x09, 0x0A}, aErrPacket, true, false},
                      AssemblyCase{"AfterEmptyIsLength", {0x04, 0x00, 0x02}, aErrNone, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Address 6, length 4, data 03 C8 25 07. The command is the first data byte, 3. Option and index
// return only part of their bytes: 0xC8 gives 0x08 and 0x25 gives 0x05.
TEST(Packet, AssembledDataAndAccessors) {
    aPacket* packet = aPacket_Create();
    for (uint8_t b : {0x06, 0x04, 0x03, 0xC8, 0x25, 0x07})
        ASSERT_EQ(aPacket_AddByte(packet, b), aErrNone);
    EXPECT_EQ(packet->address, 6);
    uint8_t value = 0;
    EXPECT_EQ(aPacket_GetCmd(packet, &value), aErrNone);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(aPacket_GetOption(packet, &value), aErrNone);
    EXPECT_EQ(value, 0x08);
    EXPECT_EQ(aPacket_GetIndex(packet, &value), aErrNone);
    EXPECT_EQ(value, 0x05);
    EXPECT_EQ(aPacket_GetCmd(packet, nullptr), aErrParam);
    aPacket_Reset(packet);
    // Reset empties the packet, so the accessors refuse it until it is rebuilt.
    EXPECT_EQ(aPacket_GetCmd(packet, &value), aErrPacket);
    aPacket_Destroy(&packet);
    // Destroy has already set the pointer to null, so a second call fails with aErrParam.
    EXPECT_EQ(aPacket_Destroy(&packet), aErrParam);
}

TEST(Packet, CreateWithDataLimitsAndSerialisedForm) {
    // The buffer has 29 entries so that the refused 29-byte call still reads inside the array.
    uint8_t data[29] = {1, 2, 3};
    aPacket* full = aPacket_CreateWithData(4, 28, data);
    ASSERT_NE(full, nullptr);
    EXPECT_TRUE(aPacket_IsComplete(full));
    EXPECT_EQ(aPacket_CreateWithData(4, 29, data), nullptr);
    EXPECT_EQ(aPacket_CreateWithData(4, 0, nullptr), nullptr);

    aPacket* packet = aPacket_CreateWithData(8, 3, data);
    uint8_t out[5];
    size_t length = 0;
    // The serialised form is two header bytes plus the data, 2 + 3 = 5, so a 4-byte buffer
    // overruns.
    EXPECT_EQ(aPacket_GetBytes(packet, out, 4, &length), aErrOverrun);
    EXPECT_EQ(aPacket_GetBytes(packet, out, 5, &length), aErrNone);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{8, 3, 1, 2, 3}));
    EXPECT_EQ(aPacket_GetBytes(packet, nullptr, 5, &length), aErrParam);

    aPacket* copy = aPacket_Copy(packet);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->address, 8);
    EXPECT_EQ(copy->dataSize, 3);
    // curIndex carries over: 5 bytes were taken in, the header plus three data bytes.
    EXPECT_EQ(copy->curIndex, 5);
    EXPECT_EQ(0, memcmp(copy->data, packet->data, sizeof packet->data));
    packet->check = 0; // a record that is no longer valid is refused everywhere
    EXPECT_EQ(aPacket_Copy(packet), nullptr);
    EXPECT_EQ(aPacket_AddByte(packet, 1), aErrParam);
    aPacket* wrong = packet;
    EXPECT_EQ(aPacket_Destroy(&wrong), aErrParam); // not freed: the record is still ours below
    EXPECT_EQ(wrong, packet);
    // The check value is restored so that the loop below frees this packet.
    packet->check = aPACKET_CHECK;
    for (aPacket* p : {full, packet, copy})
        aPacket_Destroy(&p);
}

// Multi-byte values are big-endian in the buffer: 12 34 56 78 reads as 0x12345678 on any host.
// ModifyIntBuffer turns two such words into host order in place, and memcpy reads them back as
// native integers.
TEST(UEI, ByteOrderHelpers) {
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(aUEI_RetrieveInt(bytes), 0x12345678u);
    EXPECT_EQ(aUEI_RetrieveShort(bytes), 0x1234);
    uint8_t out[4] = {0};
    aUEI_StoreShort(out, 0xABCD);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0xCD);
    aUEI_StoreInt(out, 0xDEADBEEF);
    EXPECT_EQ(aUEI_RetrieveInt(out), 0xDEADBEEFu);
    uint8_t words[8] = {0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78};
    aUEI_ModifyIntBuffer(words, 2);
    uint32_t host[2];
    memcpy(host, words, 8);
    EXPECT_EQ(host[0], 1u);
    EXPECT_EQ(host[1], 0x12345678u);
}

TEST(UEI, PayloadTests) {
    const uint8_t heartbeat[] = {0, 2, 0, 1};
    const uint8_t debug[] = {23, 1};
    const uint8_t system[] = {3, 0x48, 0x20};
    aPacket* hb = aPacket_CreateWithData(6, 4, heartbeat);
    aPacket* dbg = aPacket_CreateWithData(6, 2, debug);
    aPacket* sys = aPacket_CreateWithData(6, 3, system);
    // The heartbeat and debug payloads are classed as not UEI, the system payload as UEI. A null
    // packet is not reported as non-UEI either.
    EXPECT_TRUE(aUEI_isNotUEIPayload(hb));
    EXPECT_TRUE(aUEI_isNotUEIPayload(dbg));
    EXPECT_TRUE(aUEI_isUEIPayload(sys));
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));

    // A stream sample: option without operation bits, specifier with bit 6.
    const uint8_t sample[] = {3, 0x08, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0x2A, 0};
    aPacket* stream = aPacket_CreateWithData(6, sizeof sample, sample);
    EXPECT_TRUE(aUEI_isStreamPacket(stream));
    EXPECT_FALSE(aUEI_isStreamPacket(sys));

    // The trailing 0x81 reads as sequence 1 with the continue flag set, so the chunk does not fill
    // the packet.
    const uint8_t chunk[] = {3, 0x13, 0x20, 'a', 'b', 0x81};
    aPacket* bytes = aPacket_CreateWithData(6, sizeof chunk, chunk);
    EXPECT_EQ(aUEI_getBytesSequence(bytes), 1);
    EXPECT_NE(aUEI_getBytesContinue(bytes), 0);
    EXPECT_FALSE(aUEI_getBytesFullPacket(bytes));
    // No data bytes, no sequence byte.
    aPacket* empty = aPacket_Create();
    empty->address = 6;
    EXPECT_EQ(aUEI_getBytesSequence(empty), 0);
    EXPECT_EQ(aUEI_getBytesContinue(empty), 0);
    EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
    for (aPacket* p : {hb, dbg, sys, stream, bytes, empty})
        aPacket_Destroy(&p);
}

// The raw bytes pin the in-memory layout. Type is at offset 0 (TCPIP is 2), the serial is at 4,
// the IP address at 24 and the port at 28. Bytes 32 to 127 must be zero, so Create clears the
// whole record.
TEST(LinkSpec, LayoutAndLifecycle) {
    linkSpec* spec = aLinkSpec_Create(TCPIP);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, static_cast<uint32_t>(TCPIP));
    spec->serialNumber = 0x40F5849A;
    spec->t.ip.ipAddress = 0x0100007F;
    spec->t.ip.ipPort = 8000;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(spec);
    EXPECT_EQ(raw[0], 2);
    EXPECT_EQ(raw[4], 0x9A); // little-endian fields
    EXPECT_EQ(raw[24], 127);
    EXPECT_EQ(raw[28], 8000 & 0xFF);
    for (size_t i = 32; i < 128; ++i)
        ASSERT_EQ(raw[i], 0) << i;
    // Copy takes the record by value and returns a new one equal byte for byte; Destroy nulls the
    // pointer and refuses it a second time.
    linkSpec* copy = aLinkSpec_Copy(*spec);
    EXPECT_EQ(0, memcmp(copy, spec, sizeof(linkSpec)));
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(spec, nullptr);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
    aLinkSpec_Destroy(&copy);
}

TEST(Version, PackParseAndCompare) {
    EXPECT_EQ(aVersion_Pack(2, 15, 3), 0x2F020F03u);
    EXPECT_EQ(aVersion_Pack(2, 14, 3), 0x2E000003u);
    EXPECT_EQ(aVersion_Pack(3, 0, 1), 0x2F030001u);
    struct {
        uint32_t packed;
        bool legacy;
        int major, minor;
        uint32_t patch;
    } cases[] = {
        {0x2F020F03, false, 2, 15, 3}, {0x2E000003, true, 2, 14, 3},  {0x1F000000, true, 1, 15, 0},
        {0x30000000, false, 0, 0, 0},  {0x2F020A04, false, 2, 10, 4}, {0x11ABCDEF, true, 1, 1, 0xABCDEF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(aVersion_IsLegacyFormat(c.packed), c.legacy) << std::hex << c.packed;
        EXPECT_EQ(aVersion_ParseMajor(c.packed), c.major) << std::hex << c.packed;
        EXPECT_EQ(aVersion_ParseMinor(c.packed), c.minor) << std::hex << c.packed;
        EXPECT_EQ(aVersion_ParsePatch(c.packed), c.patch) << std::hex << c.packed;
    }
    char text[16];
    aVersion_ParseString(0x2F020F03, text, sizeof text);
    EXPECT_STREQ(text, "2.15.3");
    aVersion_ParseString(0x2E000003, text, sizeof text);
    EXPECT_STREQ(text, "2.14.3");

    // The first triple is compared against the second and must be equal or greater. IsAtLeast
    // compares the library's own version, 2.12.0, so 2.12.0 passes and 2.12.1 does not.
    EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 10, 4, 2, 10, 4));
    EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 10, 4, 2, 11, 0));
    EXPECT_TRUE(aVersion_IsAtLeastCompare(3, 0, 0, 2, 255, 255));
    EXPECT_TRUE(aVersion_IsAtLeast(2, 12, 0));
    EXPECT_FALSE(aVersion_IsAtLeast(2, 12, 1));
}

TEST(Version, LibraryVersionAndFeatures) {
    EXPECT_STREQ(aVersion_GetString(), "2.12.0");
    EXPECT_EQ(aVersion_GetMajor(), 2);
    EXPECT_EQ(aVersion_GetMinor(), 12);
    EXPECT_TRUE(aVersion_HasFeature("VERSION"));
    EXPECT_FALSE(aVersion_HasFeature("VERSIONS"));
    // The list is owned by the caller; DestroyFeatureList frees it and nulls the pointer.
    char* list = aVersion_GetFeatureList();
    EXPECT_STREQ(list, "VERSION - Version Query API");
    aVersion_DestroyFeatureList(&list);
    EXPECT_EQ(list, nullptr);
}

// Each model code must have a real name of at most 16 characters. rfind with position 0 tests
// whether one name starts with another, and no name may start with a different one.
TEST(Models, NamesFitTheImageFieldAndNoneIsAPrefixOfAnother) {
    const uint8_t* codes = aDefs_GetModelCodes();
    std::vector<std::string> names;
    for (size_t i = 0; i < aMODEL_COUNT; ++i) {
        std::string name = aDefs_GetModelName(codes[i]);
        EXPECT_NE(name, "Unknown");
        EXPECT_LE(name.size(), 16u) << name;
        names.push_back(name);
    }
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = 0; j < names.size(); ++j)
            if (i != j) {
                EXPECT_NE(names[j].rfind(names[i], 0), 0u) << names[i] << " / " << names[j];
            }
    // The expected codes are 4, 5 and 13 to 27, seventeen in all.
    std::vector<uint8_t> expected = {4, 5};
    for (uint8_t c = 13; c <= 27; ++c)
        expected.push_back(c);
    EXPECT_EQ(std::vector<uint8_t>(codes, codes + aMODEL_COUNT), expected);
    // 0x104 shares its low byte with code 4 yet is unknown, so the full value is looked up and not
    // truncated to a byte.
    for (uint32_t unknown : {0u, 6u, 12u, 28u, 255u, 0x104u})
        EXPECT_STREQ(aDefs_GetModelName(unknown), "Unknown") << unknown;
}
