// DEZE images: loading, the block scan, identity readers and in-memory edits.
// Fixtures are composed with the fixture tool's own writer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "DezeFile.h"
#include "DezeImage.h"
#include "Log.h"
#include "support/RunProcess.h"

namespace {

// Splits v into four bytes, least significant first: 0x55 gives 55 00 00 00. The vector-checksum
// test compares words inside payloads in this order.
std::vector<uint8_t> le(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Composes the image with the fixture writer and parses the bytes back. The name "fixture" is what
// the dump header later shows in brackets.
DezeFile load(const deze::Image& image) {
    std::vector<uint8_t> file = deze::Compose(image);
    return DezeFile::FromBytes(file.data(), file.size(), "fixture");
}

// Builds a file by hand: the bytes 'd' 'e' 'z' 'e' 1 1, followed by the zlib-compressed body. This
// lets a test hand the loader bodies that the fixture writer would never compose, such as
// miscounted or truncated block lists.
DezeFile loadBody(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> file = {'d', 'e', 'z', 'e', 1, 1};
    // compressBound gives the worst-case compressed size, so the buffer is first grown to that.
    // compress then writes the real size back into size, and the second resize trims the file to
    // it.
    uLongf size = compressBound(body.size());
    file.resize(6 + size);
    compress(file.data() + 6, &size, body.data(), body.size());
    file.resize(6 + size);
    return DezeFile::FromBytes(file.data(), file.size(), "fixture");
}

// Skips the first four data bytes, which for loader and firmware blocks hold the load address. For
// example, a 300-byte loader payload has length 304, and this returns its 300 payload bytes.
std::vector<uint8_t> payloadOf(const DezeBlock& block) {
    return std::vector<uint8_t>(block.data + 4, block.data + block.length);
}

// Captures what the log writes while a test runs.
class LogCapture {
  public:
    // Sends all log output to an anonymous temporary file and switches on the given debug packages
    // for as long as the object lives.
    explicit LogCapture(unsigned packages) : m_file(tmpfile()) {
        Log::SetOutput(m_file);
        Log::ActivatePackage(packages);
    }
    // Turns every package bit off with ~0u, whatever the constructor enabled, so the next test
    // starts with logging off. It then closes the temporary file.
    ~LogCapture() {
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(~0u);
        fclose(m_file);
    }
    // Flushes, rewinds and reads the whole file in 4096-byte chunks. Each call therefore returns
    // everything logged since construction, not just the text since the previous call.
    std::string text() {
        fflush(m_file);
        rewind(m_file);
        std::string all;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, m_file)) > 0)
            all.append(buffer, n);
        return all;
    }

  private:
    // Owned by this object and closed in its destructor.
    FILE* m_file;
};

} // namespace

// Writes one block of every named type plus a block of unnumbered type 17. It then checks each
// header field, identity reader and per-type lookup against what was written.
TEST(DezeFile, EveryBlockTypeReadsBackAsWritten) {
    deze::Image image;
    image.blocks = {
        deze::InfoBlock("99528558", "2.10.4 (beta)", "0012AB3F", "HubLite2x4"),
        deze::SerialOffsetsBlock(0x10FC, 0x1010),
        deze::EntryAddressBlock(0x20002000),
        deze::AddressedBlock(deze::Loader, 0x20000000, deze::Random(1, 300), 3),
        deze::AddressedBlock(deze::Firmware, 0x1000, deze::Random(2, 0x100), 5),
        deze::AddressedBlock(deze::Firmware, 0x0, deze::CodeLike(3, 5000), 7),
    };
    // Type 17 has no named constant, so this checks that unknown types are kept and can still be
    // found by number.
    deze::Block other;
    other.type = 17;
    other.flags = 2;
    other.data = {9, 8, 7};
    image.blocks.push_back(other);
    // The body is composed again separately so that the checksum and size expectations can be
    // worked out from the real bytes.
    std::vector<uint8_t> body = deze::ComposeBody(image);

    DezeFile file = load(image);
    EXPECT_EQ(file.Signature(), 0x64657A65u);
    EXPECT_EQ(file.Version(), 0x0101u);
    EXPECT_EQ(file.BlockCount(), 7u);
    // The checksum is the byte sum of the body without its last four bytes, so the stored checksum
    // word does not count toward itself.
    EXPECT_EQ(file.Checksum(), deze::ByteSum(body, body.size() - 4));
    EXPECT_EQ(file.BodySize(), body.size());
    EXPECT_TRUE(file.IsSerialized());
    EXPECT_EQ(file.SerialNumberAddress(), 0x10FCu);
    EXPECT_EQ(file.DescriptorAddress(), 0x1010u);
    // The build text is read as a decimal number, the version is cut before " (beta)", and the
    // serial text "0012AB3F" is read as hex.
    EXPECT_EQ(file.GetBuild(), 99528558u);
    EXPECT_EQ(file.GetVersion(), "2.10.4");
    EXPECT_EQ(file.GetSerialNumber(), 0x0012AB3Fu);
    EXPECT_TRUE(file.ValidateSerialNumber(0x0012AB3F));

    auto loaders = file.FindBlocks(BLOCK_LOADER);
    ASSERT_EQ(loaders.size(), 1u);
    EXPECT_EQ(loaders[0].address, 0x20000000u);
    EXPECT_EQ(loaders[0].flags, 3);
    // The length includes the four address bytes: 300 payload bytes plus 4 gives 304.
    EXPECT_EQ(loaders[0].length, 304u);
    EXPECT_EQ(payloadOf(loaders[0]), deze::Random(1, 300));
    auto firmware = file.FindBlocks(BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 2u);
    // Blocks of one type come back in the order they were written, so index 0 is the block at
    // 0x1000 and index 1 is the one at 0.
    EXPECT_EQ(firmware[0].address, 0x1000u);
    EXPECT_EQ(firmware[0].flags, 5);
    EXPECT_EQ(firmware[1].address, 0u);
    EXPECT_EQ(firmware[1].flags, 7);
    EXPECT_EQ(payloadOf(firmware[1]), deze::CodeLike(3, 5000));
    auto entry = file.FindBlocks(BLOCK_ENTRY_ADDRESS);
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_EQ(entry[0].address, 0u); // only loader and firmware blocks carry an address
    // The first data byte of 0x20002000 is 0x20, so the entry address is stored most significant
    // byte first.
    EXPECT_EQ(entry[0].data[0], 0x20);
    auto odd = file.FindBlocks(static_cast<BLOCK_TYPE>(17));
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].flags, 2);
    // Data of an unknown type is read from its first byte, with no address prefix to skip.
    EXPECT_EQ(std::vector<uint8_t>(odd[0].data, odd[0].data + 3), (std::vector<uint8_t>{9, 8, 7}));

    // Moving carries the body: block pointers stay valid.
    DezeFile moved = std::move(file);
    // The loader payload is read through the moved-to object, after the source has given up its
    // body.
    EXPECT_EQ(payloadOf(moved.FindBlocks(BLOCK_LOADER)[0]), deze::Random(1, 300));
}

// VerifyFile rejects a signature in the wrong case, minor version 0, a three-byte file and a
// missing file. The constructor only throws when it cannot get a body at all.
TEST(DezeFile, LoadsFromDiskAndVerifiesHeaders) {
    TempDir dir;
    deze::Image image;
    image.blocks = {deze::InfoBlock("7", "1.0.0", "00000001", "M")};
    ASSERT_TRUE(deze::WriteFile(dir / "good.deze", deze::Compose(image)));
    EXPECT_TRUE(DezeFile::VerifyFile((dir / "good.deze").c_str()));
    DezeFile file((dir / "good.deze").c_str());
    EXPECT_EQ(file.GetBuild(), 7u);
    // FileName returns the exact path given to the constructor.
    EXPECT_EQ(file.FileName(), dir / "good.deze");

    image.signature = "DEZE"; // loads anyway; only VerifyFile judges the header
    ASSERT_TRUE(deze::WriteFile(dir / "sig.deze", deze::Compose(image)));
    EXPECT_FALSE(DezeFile::VerifyFile((dir / "sig.deze").c_str()));
    EXPECT_NO_THROW(DezeFile((dir / "sig.deze").c_str()));
    image.signature = "deze";
    // The signature is restored first, so that in this case only the minor version differs.
    image.minor = 0;
    ASSERT_TRUE(deze::WriteFile(dir / "v0.deze", deze::Compose(image)));
    EXPECT_FALSE(DezeFile::VerifyFile((dir / "v0.deze").c_str()));
    WriteFileText(dir / "short", "dez");
    EXPECT_FALSE(DezeFile::VerifyFile((dir / "short").c_str()));
    EXPECT_FALSE(DezeFile::VerifyFile((dir / "missing").c_str()));

    // None of these holds a complete zlib body: empty, header cut short, header only, and header
    // plus bytes that are not a zlib stream. Each must throw runtime_error with exactly this
    // message. ADD_FAILURE names any content that loads by mistake.
    for (const char* content : {"", "deze", "deze\x01\x01", "deze\x01\x01garbage"}) {
        WriteFileText(dir / "bad", content);
        try {
            DezeFile bad((dir / "bad").c_str());
            ADD_FAILURE() << "loaded [" << content << "]";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to load deze data");
        }
    }
    // Unlike VerifyFile, which just returns false for a missing file, the constructor throws.
    EXPECT_THROW(DezeFile((dir / "missing").c_str()), std::runtime_error);
}

// 8 MiB of 0xFF compresses to a few kilobytes, so the inflated body is far more than eight times
// the file size.
TEST(DezeFile, BodiesFarBeyondEightToOneLoad) {
    deze::Image image;
    image.blocks = {deze::AddressedBlock(deze::Firmware, 0, deze::Fill(0xFF, 8u << 20))};
    std::vector<uint8_t> file = deze::Compose(image);
    // This checks the fixture, not the loader: if compression ever fell below 50:1, the test would
    // no longer cover such a lopsided body.
    ASSERT_LT(file.size() * 50, 8u << 20) << "the fixture must compress beyond 50:1";
    DezeFile loaded = DezeFile::FromBytes(file.data(), file.size());
    ASSERT_EQ(loaded.BlockCount(), 1u);
    // The expected length is 8 << 20 = 8388608 payload bytes plus the 4 address bytes.
    EXPECT_EQ(loaded.FindBlocks(BLOCK_FIRMWARE)[0].length, (8u << 20) + 4);
}

// A broken stream fails, and the log carries the code zlib's uncompress gives it.
TEST(DezeFile, BrokenAndTruncatedStreamsFail) {
    deze::Image image;
    image.blocks = {deze::AddressedBlock(deze::Firmware, 0, deze::Random(5, 4000))};
    std::vector<uint8_t> file = deze::Compose(image);
    // Dropping ten bytes removes the end of the stream, including its trailer.
    std::vector<uint8_t> truncated(file.begin(), file.end() - 10);
    std::vector<uint8_t> corrupt = file;
    // Byte 7 is the second byte of the zlib stream, which starts right after the six header bytes,
    // so the damage falls inside the zlib header.
    corrupt[7] ^= 0xFF;
    // Leaves just one stream byte after the file header.
    std::vector<uint8_t> headerOnly(file.begin(), file.begin() + 7);
    for (const auto& broken : {truncated, corrupt, headerOnly}) {
        std::vector<uint8_t> out(1 << 20);
        uLongf outLength = out.size();
        // The expected code comes from zlib itself on the same input. The 1 MiB output buffer is
        // far larger than the 4000-byte body, so any error comes from the input and not from lack
        // of output space.
        int expected = uncompress(out.data(), &outLength, broken.data() + 6, broken.size() - 6);
        ASSERT_NE(expected, Z_OK);
        // A new capture each pass means text() only holds this pass's lines, and the destructor
        // turns logging off again before the next one.
        LogCapture log(DEBUG_DezeFile);
        EXPECT_THROW(DezeFile::FromBytes(broken.data(), broken.size()), std::runtime_error);
        // The numeric code appears in parentheses; for example, Z_DATA_ERROR (-3) gives "Error
        // (-3)".
        std::string line = "DEZEFILE: Error (" + std::to_string(expected) + ") decompressing deze file.\n";
        EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    }
}

// Inflated zeros are a body of empty blocks, one every five bytes: the scan
// stops long before it has a record for each, and the image still loads.
TEST(DezeFile, BodyOfEmptyBlocksIsBounded) {
    // 64 << 20 = 67108864 zero bytes. At five bytes per empty block, that could describe about
    // 13.4 million blocks, but the count must stay at or below 65536.
    std::vector<uint8_t> body(64u << 20, 0);
    DezeFile file = loadBody(body);
    EXPECT_LE(file.BlockCount(), 65536u);
    // None of the zero-typed records is counted as an info block.
    EXPECT_TRUE(file.FindBlocks(BLOCK_INFO).empty());
}

TEST(DezeFile, ScanMismatchesAreLoggedNotFatal) {
    LogCapture log(DEBUG_DezeFile);
    deze::Image image;
    image.blocks = {deze::InfoBlock("1", "1.0.0", "1", "M"), deze::EntryAddressBlock(4)};
    // statedCount replaces the count the writer stores, so the body claims 3 blocks while holding
    // 2.
    image.statedCount = 3;
    DezeFile file = load(image);
    // The load still succeeds with the 2 blocks found. The log line gives the found count first
    // and the stated count second.
    EXPECT_EQ(file.BlockCount(), 2u);
    EXPECT_NE(log.text().find("DEZEFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"), std::string::npos);

    // A block whose length runs past the body stops the scan without reading beyond it.
    std::vector<uint8_t> body = {0,    0,    0,    2, 1,    0,    0,    0,    8, 0, 0, 0x10, 0, 0xAA,
                                 0xBB, 0xCC, 0xDD, 1, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3, 4,    5, 6};
    // Only the first, complete block survives. The log reports how many body bytes were left when
    // the scan met the oversized length.
    DezeFile cut = loadBody(body);
    EXPECT_EQ(cut.BlockCount(), 1u);
    EXPECT_EQ(cut.FindBlocks(BLOCK_FIRMWARE)[0].address, 0x1000u);
    // The capture from the top of the test is still active, so this text also holds the earlier
    // mismatch line.
    EXPECT_NE(log.text().find("(11 bytes remaining)"), std::string::npos) << log.text();

    // Bodies too short for a count or a checksum.
    EXPECT_EQ(loadBody({0, 0}).BlockCount(), 0u);
    // Six bytes hold a zero count but not a four-byte checksum after it, so Checksum reads 0.
    DezeFile noChecksum = loadBody({0, 0, 0, 0, 1, 2});
    EXPECT_EQ(noChecksum.BlockCount(), 0u);
    EXPECT_EQ(noChecksum.Checksum(), 0u);
}

// The info block holds only "42  ". The build parses as 42 from the leading digits, while version,
// serial and model find no fields and give empty, 0 and false.
TEST(DezeFile, ShortSpecialBlocksAreNotReadBeyondTheirData) {
    deze::Block info;
    info.type = deze::Info;
    info.data = {'4', '2', ' ', ' '};
    // Three data bytes are fewer than one four-byte address. The file counts as serialized, but
    // its addresses read as 0 and ReplaceSerialNumber refuses.
    deze::Block offsets;
    offsets.type = deze::SerialOffsets;
    offsets.data = {0, 0, 0x10};
    deze::Image image;
    image.blocks = {info, offsets, deze::AddressedBlock(deze::Firmware, 0x1000, deze::Fill(0, 64))};
    DezeFile file = load(image);
    EXPECT_EQ(file.GetBuild(), 42u);
    EXPECT_EQ(file.GetVersion(), "");
    EXPECT_EQ(file.GetSerialNumber(), 0u);
    EXPECT_FALSE(file.ValidateModel("M"));
    EXPECT_TRUE(file.IsSerialized());          // it holds an offsets block ...
    EXPECT_EQ(file.SerialNumberAddress(), 0u); // ... too short to use
    EXPECT_FALSE(file.ReplaceSerialNumber(0x1234));
}

TEST(DezeFile, IdentityFields) {
    struct Case {
        std::string build, version, model;
        uint32_t expectedBuild;
        std::string expectedVersion;
    } cases[] = {
        {"99528558", "1.2.3 (beta)", "ABC", 99528558, "1.2.3"},
        {"0000000099528558", "2.10.4", "ABC", 9952855, "2.10.4"}, // 16 digits: first 15
        {"12x", "v", "ABC", 12, "v"},
    };
    // Each case builds one info block. The build parses leading decimal digits, stopping at "x" in
    // "12x" and taking at most 15 digits, so "0000000099528558" yields 000000009952855 = 9952855.
    // The version is cut before " (" and is otherwise kept whole.
    for (const Case& c : cases) {
        deze::Image image;
        image.blocks = {deze::InfoBlock(c.build, c.version, "1234abcd", c.model)};
        DezeFile file = load(image);
        EXPECT_EQ(file.GetBuild(), c.expectedBuild) << c.build;
        EXPECT_EQ(file.GetVersion(), c.expectedVersion) << c.version;
        // The serial text "1234abcd" is read as hex, so lower case gives 0x1234ABCD.
        EXPECT_EQ(file.GetSerialNumber(), 0x1234ABCDu);
        EXPECT_TRUE(file.ValidateModel("ABC"));
        // The argument must be a prefix of the stored model: "AB" matches, while a longer or
        // different text does not.
        EXPECT_TRUE(file.ValidateModel("AB")); // a prefix matches
        EXPECT_FALSE(file.ValidateModel("ABCD"));
        EXPECT_FALSE(file.ValidateModel("XBC"));
    }
    // A default-constructed file has no blocks, and its readers return 0, empty or false instead
    // of failing.
    DezeFile empty;
    EXPECT_EQ(empty.GetBuild(), 0u);
    EXPECT_EQ(empty.GetVersion(), "");
    EXPECT_FALSE(empty.ValidateModel("A"));
    EXPECT_EQ(empty.BlockCount(), 0u);
}

// The firmware block covers 0x1000 to 0x10FF. The serial word is written only if all four bytes
// fit: 0x10FC (ending at 0x10FF) and 0x1000 do, while 0x10FD, 0xFFF and 0xFFFFFFFE (which wraps
// past 2^32) do not. ReplaceSerialNumber still returns true in every case.
TEST(DezeFile, SerialNumberPersonalisation) {
    struct Case {
        uint32_t serialAddress;
        bool written;
    } cases[] = {{0x10FC, true}, {0x10FD, false}, {0x1000, true}, {0xFFF, false}, {0xFFFFFFFE, false}};
    for (const Case& c : cases) {
        deze::Image image;
        image.blocks = {deze::SerialOffsetsBlock(c.serialAddress, 0x1010),
                        deze::AddressedBlock(deze::Firmware, 0x1000, deze::Fill(0xEE, 0x100))};
        DezeFile file = load(image);
        ASSERT_TRUE(file.IsSerialized());
        EXPECT_TRUE(file.ReplaceSerialNumber(0x1234ABCD)) << std::hex << c.serialAddress;
        std::vector<uint8_t> payload = payloadOf(file.FindBlocks(BLOCK_FIRMWARE)[0]);
        std::vector<uint8_t> expected = deze::Fill(0xEE, 0x100);
        if (c.written) {
            size_t at = c.serialAddress - 0x1000;
            // 0x1234ABCD stored least significant byte first.
            std::vector<uint8_t> word = {0xCD, 0xAB, 0x34, 0x12};
            std::copy(word.begin(), word.end(), expected.begin() + static_cast<long>(at));
        }
        // The descriptor at 0x1010 is payload offset 0x10. The serial's upper-case hex text goes
        // into every other byte from there, 0x10, 0x12 and so on up to 0x1E, and the bytes between
        // keep the 0xEE fill.
        const char* text = "1234ABCD";
        for (int i = 0; i < 8; ++i)
            expected[0x10 + 2 * i] = static_cast<uint8_t>(text[i]);
        EXPECT_EQ(payload, expected) << std::hex << c.serialAddress;
    }

    // A crafted block whose address is near 2^32 cannot reach beyond itself.
    deze::Image crafted;
    // The block spans 0xFFFFFFF0 to 0xFFFFFFF7. The descriptor at 0xFFFFFFF8 lies one byte past
    // its end, and the serial at 0xFFFFFFFE would wrap. The payload must stay all zeros; the
    // return value is not checked.
    crafted.blocks = {deze::SerialOffsetsBlock(0xFFFFFFFE, 0xFFFFFFF8),
                      deze::AddressedBlock(deze::Firmware, 0xFFFFFFF0, deze::Fill(0, 8))};
    DezeFile file = load(crafted);
    file.ReplaceSerialNumber(0x1);
    EXPECT_EQ(payloadOf(file.FindBlocks(BLOCK_FIRMWARE)[0]), deze::Fill(0, 8));

    // Without offsets nothing is written and the answer is no.
    deze::Image plain;
    plain.blocks = {deze::AddressedBlock(deze::Firmware, 0x1000, deze::Fill(0, 64))};
    DezeFile unserialized = load(plain);
    EXPECT_FALSE(unserialized.IsSerialized());
    EXPECT_FALSE(unserialized.ReplaceSerialNumber(0x1));
}

TEST(DezeFile, VectorChecksum) {
    std::vector<uint8_t> vectors;
    // Eight words, 1 to 7 and then 0x55, form the vector table written into both firmware blocks.
    for (uint32_t w : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 0x55u}) {
        auto bytes = le(w);
        vectors.insert(vectors.end(), bytes.begin(), bytes.end());
    }
    deze::Image image;
    image.blocks = {deze::AddressedBlock(deze::Firmware, 0, vectors),
                    deze::AddressedBlock(deze::Firmware, 0x100, vectors)};
    DezeFile file = load(image);
    EXPECT_TRUE(file.ReplaceVectorChecksum());
    auto blocks = file.FindBlocks(BLOCK_FIRMWARE);
    // Only the block loaded at address 0 has its eighth word, payload bytes 28 to 31, replaced
    // with 0xFFFFFFEA. The block at 0x100 keeps 0x55. The + 4 skips the address bytes.
    EXPECT_EQ(std::vector<uint8_t>(blocks[0].data + 4 + 28, blocks[0].data + 4 + 32), le(0xFFFFFFEA));
    EXPECT_EQ(std::vector<uint8_t>(blocks[1].data + 4 + 28, blocks[1].data + 4 + 32), le(0x55));
}

TEST(DezeFile, DecodingUndoesTheToolsEncoding) {
    const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x0BADF00D};
    std::vector<uint8_t> plain = deze::CodeLike(11, 3000);
    deze::Image image;
    image.blocks = {deze::AddressedBlock(deze::Loader, 0x100, deze::Fill(1, 32)),
                    deze::AddressedBlock(deze::Firmware, 0, plain),
                    deze::AddressedBlock(deze::Firmware, 0x8000, plain)};
    // EncodeFirmware changes the firmware payloads of the image in place, using the same four-word
    // key that is later given to the decoder.
    deze::EncodeFirmware(image, key);
    ASSERT_NE(image.blocks[1].data, deze::AddressedBlock(deze::Firmware, 0, plain).data);
    // The chain restarts per block: equal plain payloads encode alike.
    EXPECT_EQ(image.blocks[1].data.size(), image.blocks[2].data.size());
    EXPECT_TRUE(
        std::equal(image.blocks[1].data.begin() + 4, image.blocks[1].data.end(), image.blocks[2].data.begin() + 4));

    DezeFile file = load(image);
    // Decoding restores both firmware payloads and leaves the loader block exactly as written.
    EXPECT_TRUE(file.DecodeFirmwareBlocks(key));
    auto firmware = file.FindBlocks(BLOCK_FIRMWARE);
    EXPECT_EQ(payloadOf(firmware[0]), plain);
    EXPECT_EQ(payloadOf(firmware[1]), plain);
    EXPECT_EQ(payloadOf(file.FindBlocks(BLOCK_LOADER)[0]), deze::Fill(1, 32));
    // Not its own inverse.
    file.DecodeFirmwareBlocks(key);
    EXPECT_NE(payloadOf(file.FindBlocks(BLOCK_FIRMWARE)[0]), plain);
}

TEST(DezeFile, ValidateDataAndDump) {
    deze::Image image;
    image.blocks = {deze::AddressedBlock(deze::Firmware, 0x11223344, {'a', 'b', 'c', 'a', 'b'})};
    DezeFile file = load(image);
    const uint8_t ab[] = {'a', 'b'};
    const uint8_t address[] = {0x11, 0x22};
    const uint8_t none[] = {'z'};
    LogCapture log(DEBUG_DezeFile);
    // The data is 11 22 33 44 'a' 'b' 'c' 'a' 'b', so L = 9 and "ab" occurs at 4 and 7. With i < 9
    // - 2, i only runs from 0 to 6, so 4 is logged and 7 never is.
    EXPECT_TRUE(file.ValidateData(ab, 2));
    // The search stops short of the last window (i < L - count).
    EXPECT_NE(log.text().find("Found data at 4\n"), std::string::npos);
    EXPECT_EQ(log.text().find("Found data at 7\n"), std::string::npos);
    // 0x11 0x22 matches at index 0, inside the address bytes.
    EXPECT_TRUE(file.ValidateData(address, 2)); // the address word is searched too
    EXPECT_FALSE(file.ValidateData(none, 1));

    testing::internal::CaptureStdout();
    EXPECT_TRUE(file.DumpBlocks(BLOCK_FIRMWARE));
    std::string dump = testing::internal::GetCapturedStdout();
    // The dump goes to standard output, not the log. It has a header with the file name, then a
    // row with the offset, hex bytes and a text column, and is compared byte for byte.
    EXPECT_EQ(dump, "DEZEFILE: BLOCK DUMP [fixture]\n \r\n000000: 11 22 33 44 61 62 63 61 62   \"3Dabcab\n\n");
}
