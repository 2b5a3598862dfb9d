// The boot ROM protocols on their own: the LPC ISP programmer against the
// simulated ISP ROM on a paced pseudo-terminal, and the serial download
// protocol's packets and transfer rules against a recording transport, and
// what the simulated serial download ROM accepts and refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LpcIspRom.h"
#include "NXPSerial.h"
#include "PacedPty.h"
#include "SDPLoader.h"
#include "SdpRom.h"
#include "Serial_SDPLoader.h"

namespace {

TEST(NXPSerial, UuencodedLines) {
    char line[128];
    const uint8_t cat[] = {'C', 'a', 't'};
    NXPSerialClass::uuencode(line, cat, 3);
    EXPECT_STREQ(line, "#0V%T");
    NXPSerialClass::uuencode(line, cat, 0);
    EXPECT_STREQ(line, "`");
    // A full line of 45 bytes round-trips, and decoding never writes past its count.
    uint8_t bytes[45], back[46];
    for (int i = 0; i < 45; ++i)
        bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    NXPSerialClass::uuencode(line, bytes, 45);
    EXPECT_EQ(strlen(line), 61u);
    memset(back, 0xEE, sizeof back);
    EXPECT_EQ(NXPSerialClass::uudecode(back, sizeof back, line), 45u);
    EXPECT_EQ(memcmp(back, bytes, 45), 0);
    EXPECT_EQ(back[45], 0xEE);
    EXPECT_EQ(NXPSerialClass::uudecode(back, 44, line), 0u); // does not fit
}

TEST(NXPSerial, TablesAndRules) {
    struct {
        uint32_t address, sector;
    } sectors[] = {{0x0FFF, 0}, {0xFFFF, 15}, {0x10000, 16}, {0x7FFFF, 29}, {0x80000, 30}};
    for (const auto& c : sectors)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;
    struct {
        uint32_t n, length;
    } copies[] = {{1, 256}, {100, 256}, {257, 512}, {1000, 1024}, {1808, 4096}, {4096, 4096}, {5000, 5000}};
    for (const auto& c : copies)
        EXPECT_EQ(NXPSerialClass::CopyLength(c.n), c.length) << c.n;
    EXPECT_STREQ(NXPSerialClass::GetErrorText("9\r\n"), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("20"), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("-1"), "Unknown error");
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), 2u);
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 9600), 16u);
    struct {
        uint32_t asked, opened;
    } rates[] = {{115200, 115200}, {100000, 115200}, {0, 2400}, {460800, 9600}, {57600, 57600}};
    for (const auto& c : rates)
        EXPECT_EQ(NXPSerialClass::PortRate(c.asked), c.opened) << c.asked;
}

TEST(NXPSerial, StatusIsTheWholeNumberBeforeTheLineEnd) {
    struct {
        const char* line;
        bool number;
        long code;
    } cases[] = {
        {"0\r\n", true, 0},   {"10\r\n", true, 10}, {"15\r\n", true, 15}, {"?\r\n0\r\n", true, 0},
        {"\n0\r\n", true, 0}, {"0", false, 0},      {"\r\n", false, 0},   {"OK\r\n", false, 0},
    };
    for (const auto& c : cases) {
        long code = -1;
        EXPECT_EQ(NXPSerialClass::ParseStatus(c.line, &code), c.number) << c.line;
        if (c.number) {
            EXPECT_EQ(code, c.code) << c.line;
        }
    }
}

// An ISP ROM on a paced line, and a programmer connected and synchronised to it.
class IspRom : public ::testing::Test {
  protected:
    void SetUp() override {
        const uint32_t words[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
        rom.reset(new sim::LpcIspRom(words));
        sim::LpcIspRom* r = rom.get();
        line.reset(new sim::PacedPty(
            [r](uint8_t byte, uint32_t rate, std::vector<uint8_t>& out) { r->Receive(byte, rate, out); },
            [r] { return r->TakeBusyMs(); }));
        ASSERT_EQ(isp.Connect(line->Path().c_str(), 115200), aErrNone);
        ASSERT_EQ(isp.Sync(), aErrNone);
    }
    std::string fault(const std::string& name) {
        std::string error;
        return rom->SetFault(name, error) ? "" : error;
    }

    std::unique_ptr<sim::LpcIspRom> rom;
    std::unique_ptr<sim::PacedPty> line;
    NXPSerialClass isp;
};

TEST_F(IspRom, DeviceSerialWordsAreTheFingerprint) {
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    EXPECT_EQ(isp.DeviceSerial()[0], 0x11111111u);
    EXPECT_EQ(isp.DeviceSerial()[3], 0x44444444u);
    int64_t part = 0;
    ASSERT_EQ(isp.GetPartNumber(&part), aErrNone);
    EXPECT_EQ(part, sim::LpcIspRom::kPartId);
}

TEST_F(IspRom, AHalfAnsweringRomGivesNoFingerprint) {
    ASSERT_EQ(fault("half-id"), "");
    EXPECT_NE(isp.GetDeviceID(), aErrNone);
}

TEST_F(IspRom, WriteCopyAndFlashHoldsTheBytes) {
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(isp.Unlock(), aErrNone);
    ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(isp.Erase(0, 29), aErrNone);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1024, data.data()), aErrNone);
    ASSERT_EQ(isp.Prepare(1, 1), aErrNone);
    ASSERT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 1024), aErrNone);
    std::vector<uint8_t> flash = rom->Flash();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x1000));
    EXPECT_EQ(flash[0x1000 + 1024], 0xFF);
    // Copies need a prepared sector and a whole buffer at a 256-byte boundary.
    EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 1024), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 2048), aErrParam);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data.data()), aErrParam);
}

TEST_F(IspRom, TwoResendsAreRetriedAndTheThirdFails) {
    std::vector<uint8_t> data(1000, 0x5A);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    ASSERT_EQ(fault("resend:2"), "");
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrNone);
    ASSERT_EQ(fault("resend:3"), "");
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrTimeout);
}

TEST_F(IspRom, TwoDigitCodesAreRefusalsWithEchoOn) {
    // 10 (COMPARE_ERROR) ends in 0: read as a whole number it is a refusal.
    ASSERT_TRUE(isp.Echo());
    ASSERT_EQ(fault("status:P:10"), "");
    EXPECT_EQ(isp.Prepare(0, 1), aErrParam);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    ASSERT_EQ(fault("status:P:10"), "");
    EXPECT_EQ(isp.Prepare(0, 1), aErrParam);
    EXPECT_EQ(isp.Prepare(0, 1), aErrNone);
}

TEST_F(IspRom, ARomSynchronisedBeforeIsFoundAgainWhateverItsEcho) {
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    NXPSerialClass again;
    ASSERT_EQ(again.Connect(line->Path().c_str(), 115200), aErrNone);
    ASSERT_EQ(again.Sync(), aErrNone);
    ASSERT_EQ(again.GetDeviceID(), aErrNone);
    EXPECT_EQ(again.DeviceSerial()[1], 0x22222222u);
}

TEST_F(IspRom, ASilentLineEndsEachCommandInBoundedTime) {
    ASSERT_EQ(fault("silent:N"), "");
    EXPECT_NE(isp.GetDeviceID(), aErrNone);
    EXPECT_NE(isp.Unlock(), aErrNone);
}

TEST_F(IspRom, ANoisyLineEndsTheEchoAndTheCommand) {
    // Far more bytes than the echo expects: the programmer stops looking and the command fails.
    ASSERT_EQ(fault("noise"), "");
    EXPECT_NE(isp.Unlock(), aErrNone);
    EXPECT_NE(isp.GetDeviceID(), aErrNone);
}

TEST_F(IspRom, ANewRateIsAskedOfTheRomAndThePortFollows) {
    ASSERT_EQ(isp.SetBaudRate(57600), aErrNone);
    ASSERT_EQ(isp.Connect(line->Path().c_str(), 57600), aErrNone);
    EXPECT_EQ(isp.GetDeviceID(), aErrNone);
    EXPECT_EQ(rom->Rate(), 57600u);
    // At a rate the ROM did not agree to, nothing it can read arrives.
    ASSERT_EQ(isp.Connect(line->Path().c_str(), 115200), aErrNone);
    EXPECT_NE(isp.GetDeviceID(), aErrNone);
}

// Records what the serial download logic sends and answers from a script.
class Recorder : public SDPLoader_Interface {
  public:
    explicit Recorder(std::vector<SDPBytes>* sent) : m_sent(sent) {}
    bool init() override { return true; }
    long writeData(const SDPBytes& packet) override {
        m_sent->push_back(packet);
        return static_cast<long>(packet.size());
    }
    long readData(SDPBytes& out, uint32_t timeoutMs) override {
        // Status and completion replies arrive only when waited for (the in-transfer check waits 0).
        if (timeoutMs == 0) return 0;
        SDPBytes reply = {3, 0x56, 0x78, 0x78, 0x56, 4, 0x88, 0x88, 0x88, 0x88};
        reply.resize(70, 0);
        out.insert(out.end(), reply.begin(), reply.end());
        return 70;
    }
    bool getDataFromBuffer(const SDPBytes& reply, uint32_t index, uint32_t& word) override {
        if (reply.size() != 70 || index > 15) return false;
        word |= reply[index + 6] | reply[index + 7] << 8 | reply[index + 8] << 16 |
                static_cast<uint32_t>(reply[index + 9]) << 24;
        return true;
    }

  private:
    std::vector<SDPBytes>* m_sent;
};

SDPBytes hex(std::initializer_list<int> head, size_t size = 17) {
    SDPBytes bytes;
    for (int b : head)
        bytes.push_back(static_cast<uint8_t>(b));
    bytes.resize(size, 0);
    return bytes;
}

TEST(SDPLoader, CommandPackets) {
    EXPECT_EQ(SDPLoader::_createStatusPacket(), hex({1, 5, 5}));
    EXPECT_EQ(SDPLoader::_createWriteFilePacket(0x20000000, 4660),
              hex({1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x12, 0x34}));
    EXPECT_EQ(SDPLoader::_create4ByteReadRegisterPacket(0x401F4410),
              hex({1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4}));
    EXPECT_EQ(SDPLoader::_createJumpPacket(0x20000400), hex({1, 0x0B, 0x0B, 0x20, 0, 4, 0}));
}

TEST(SDPLoader, WriteFileSendsDataReportsOfAtMost1024Bytes) {
    std::vector<SDPBytes> sent;
    SDPLoader loader;
    EXPECT_EQ(loader.init(), 1);
    ASSERT_TRUE(loader.setLoader(new Recorder(&sent)));
    ASSERT_EQ(loader.init(), 0);
    std::vector<uint8_t> data(2500, 0xAB);
    ASSERT_EQ(loader.writeLoader(data.data(), data.size(), 0x20000000), 0);
    ASSERT_EQ(sent.size(), 5u); // status, write file, three data reports
    EXPECT_EQ(sent[1], SDPLoader::_createWriteFilePacket(0x20000000, 2500));
    EXPECT_EQ(sent[2].size(), 1025u);
    EXPECT_EQ(sent[3].size(), 1025u);
    EXPECT_EQ(sent[4].size(), 453u);
    EXPECT_EQ(sent[4][0], 2);
}

TEST(SDPLoader, ASecondTransportIsRefusedAndTheFirstKept) {
    std::vector<SDPBytes> first, second;
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(new Recorder(&first)));
    Recorder* other = new Recorder(&second);
    EXPECT_FALSE(loader.setLoader(other));
    delete other; // not taken
    EXPECT_FALSE(loader.setLoader(nullptr));
    loader.startLoader(0x20000400);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_TRUE(second.empty());
}

TEST(SDPLoader, SerialRepliesAreEightBytes) {
    Serial_SDPLoader serial("/nonexistent");
    uint32_t word = 0;
    EXPECT_FALSE(serial.getDataFromBuffer(SDPBytes(7, 0), 0, word));
    SDPBytes reply = {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};
    EXPECT_TRUE(serial.getDataFromBuffer(reply, 0, word));
    EXPECT_EQ(word, 0x88888888u);
    EXPECT_FALSE(serial.init());
    // A port name too long for a path is refused, not cut to another port's name.
    std::string longName(5000, 'x');
    Serial_SDPLoader tooLong(longName.c_str());
    EXPECT_FALSE(tooLong.init());
}

// The serial download ROM, spoken to as a host on USB would: commands behind
// report 1, data behind report 2; answers are report 3 (mode) and reports 4.
class ImxRom : public ::testing::Test {
  protected:
    ImxRom() : rom(true, 0x55555555, 0x66666666) {
        rom.SetJump([this](uint32_t entry) { jumpedTo = entry; });
    }
    typedef std::vector<std::vector<uint8_t>> Reports;
    Reports command(uint16_t type, uint32_t address, uint8_t format, uint32_t count, uint32_t data = 0) {
        std::vector<uint8_t> c(17, 0);
        c[0] = 1;
        c[1] = static_cast<uint8_t>(type >> 8);
        c[2] = static_cast<uint8_t>(type);
        for (int i = 0; i < 4; ++i) {
            c[3 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
            c[8 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
            c[12 + i] = static_cast<uint8_t>(data >> (24 - 8 * i));
        }
        c[7] = format;
        Reports replies;
        rom.Receive(c.data(), c.size(), replies);
        return replies;
    }
    Reports data(const std::vector<uint8_t>& bytes) {
        Reports replies;
        for (size_t at = 0; at < bytes.size(); at += 1024) {
            std::vector<uint8_t> report = {2};
            report.insert(report.end(), bytes.begin() + static_cast<long>(at),
                          bytes.begin() + static_cast<long>(std::min(bytes.size(), at + 1024)));
            rom.Receive(report.data(), report.size(), replies);
        }
        return replies;
    }
    // The status word of a two-report answer (0 when the answer is not one).
    static uint32_t status(const Reports& replies) {
        if (replies.size() != 2 || replies[0].size() != 5 || replies[1].size() != 65) return 0;
        return uint32_t(replies[1][1]) | uint32_t(replies[1][2]) << 8 | uint32_t(replies[1][3]) << 16 |
               uint32_t(replies[1][4]) << 24;
    }
    uint32_t writeFile(uint32_t address, const std::vector<uint8_t>& bytes) {
        EXPECT_TRUE(command(0x0404, address, 0x20, static_cast<uint32_t>(bytes.size())).empty());
        return status(data(bytes));
    }
    static void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
        for (int k = 0; k < 4; ++k)
            bytes[at + static_cast<size_t>(k)] = static_cast<uint8_t>(value >> (8 * k));
    }
    // 4 KiB at 0x20000000 with an image vector table at 0x400 that starts the code at 0x1000.
    static std::vector<uint8_t> image(uint32_t dcd = 0) {
        std::vector<uint8_t> bytes(4096 + 64, 0xA5);
        const uint32_t ivt[8] = {0x412000D1, 0x20001001, 0, dcd, 0, 0x20000400, 0, 0};
        for (int i = 0; i < 8; ++i)
            put32(bytes, 0x400 + 4 * static_cast<size_t>(i), ivt[i]);
        return bytes;
    }

    sim::SdpRom rom;
    uint32_t jumpedTo = 0;
};

TEST_F(ImxRom, AJumpStartsOnlyAValidImageVectorTable) {
    // Sixteen zero bytes are no table: the ROM refuses, stays, and says so in its error status.
    ASSERT_EQ(writeFile(0x20000000, std::vector<uint8_t>(16, 0)), sim::SdpRom::kWriteComplete);
    EXPECT_EQ(status(command(0x0B0B, 0x20000000, 0, 0)), sim::SdpRom::kFailure);
    EXPECT_EQ(status(command(0x0505, 0, 0, 0)), sim::SdpRom::kFailure);
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"bad tag", 0x400, 0x412000D0},
        {"bad length", 0x400, 0x411800D1},
        {"bad version", 0x400, 0x392000D1},
        {"self elsewhere", 0x414, 0x20000000},
        {"entry never written", 0x404, 0x20008001},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = image();
        put32(bytes, c.at, c.value);
        ASSERT_EQ(writeFile(0x20000000, bytes), sim::SdpRom::kWriteComplete) << c.what;
        EXPECT_EQ(status(command(0x0B0B, 0x20000400, 0, 0)), sim::SdpRom::kFailure) << c.what;
        EXPECT_EQ(jumpedTo, 0u) << c.what;
    }
    ASSERT_EQ(writeFile(0x20000000, image()), sim::SdpRom::kWriteComplete);
    Reports replies = command(0x0B0B, 0x20000400, 0, 0);
    ASSERT_EQ(replies.size(), 1u); // the mode word, and the code runs
    EXPECT_EQ(jumpedTo, 0x20001001u);
    EXPECT_TRUE(command(0x0505, 0, 0, 0).empty()); // the ROM has left
}

TEST_F(ImxRom, RegisterReadsAnswerTheCountAskedForAtTheirWidth) {
    std::vector<uint8_t> bytes(200);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(writeFile(0x20002000, bytes), sim::SdpRom::kWriteComplete);
    Reports replies = command(0x0101, 0x20002000, 0x20, 200);
    ASSERT_EQ(replies.size(), 5u); // the mode, then 200 bytes in reports of 64
    std::vector<uint8_t> read;
    for (size_t i = 1; i < replies.size(); ++i) {
        ASSERT_EQ(replies[i].size(), 65u);
        EXPECT_EQ(replies[i][0], 4);
        read.insert(read.end(), replies[i].begin() + 1, replies[i].end());
    }
    read.resize(200);
    EXPECT_EQ(read, bytes);
    replies = command(0x0101, 0x20002001, 0x08, 1);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1][1], 1);
    EXPECT_EQ(status(command(0x0101, 0x401F4420, 0x20, 4)), 0x66666666u);
    EXPECT_EQ(status(command(0x0101, 0x20002000, 0x30, 4)), sim::SdpRom::kFailure); // no such width

    // On the UART the same read is the mode word and then exactly the bytes asked for.
    sim::SdpRom uart(false, 1, 2);
    std::vector<uint8_t> out;
    const uint8_t read12[16] = {1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 12};
    for (uint8_t byte : read12)
        uart.ReceiveByte(byte, 115200, out);
    EXPECT_EQ(out.size(), 16u);
}

TEST_F(ImxRom, WriteRegisterDcdCsfSkipDcdAndRateAreAnswered) {
    EXPECT_EQ(status(command(0x0202, 0x400F8000, 0x20, 0, 0xCAFEF00D)), sim::SdpRom::kWriteRegisterDone);
    EXPECT_EQ(status(command(0x0101, 0x400F8000, 0x20, 4)), 0xCAFEF00Du);
    EXPECT_EQ(status(command(0x0202, 0x400F8002, 0x20, 0, 1)), sim::SdpRom::kFailure); // unaligned

    // A DCD that writes one register: header D2, write-data command CC of 32-bit pairs.
    std::vector<uint8_t> dcd = {0xD2, 0, 12, 0x41, 0xCC, 0, 12, 4, 0x40, 0x0F, 0x80, 0x04, 0x12, 0x34, 0x56, 0x78};
    dcd[2] = static_cast<uint8_t>(dcd.size());
    ASSERT_TRUE(command(0x0A0A, 0x20003000, 0, static_cast<uint32_t>(dcd.size())).empty());
    EXPECT_EQ(status(data(dcd)), sim::SdpRom::kWriteRegisterDone);
    EXPECT_EQ(status(command(0x0101, 0x400F8004, 0x20, 4)), 0x12345678u);
    dcd[0] = 0xD3;
    ASSERT_TRUE(command(0x0A0A, 0x20003000, 0, static_cast<uint32_t>(dcd.size())).empty());
    EXPECT_EQ(status(data(dcd)), sim::SdpRom::kFailure);

    // A write CSF takes its bytes like a write file.
    ASSERT_TRUE(command(0x0606, 0x20004000, 0, 8).empty());
    EXPECT_EQ(status(data(std::vector<uint8_t>(8, 1))), sim::SdpRom::kWriteComplete);

    // A table whose DCD is broken is refused, unless the DCD is skipped.
    std::vector<uint8_t> bytes = image(0x20001800);
    ASSERT_EQ(writeFile(0x20000000, bytes), sim::SdpRom::kWriteComplete);
    EXPECT_EQ(status(command(0x0B0B, 0x20000400, 0, 0)), sim::SdpRom::kFailure);
    EXPECT_EQ(status(command(0x0C0C, 0, 0, 0)), sim::SdpRom::kAck);
    EXPECT_EQ(command(0x0B0B, 0x20000400, 0, 0).size(), 1u);
    EXPECT_EQ(jumpedTo, 0x20001001u);

    // On the UART a new rate is acknowledged at the old one; afterwards only the new rate is heard.
    sim::SdpRom uart(false, 1, 2);
    std::vector<uint8_t> out;
    const uint8_t rate[16] = {0x0D, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE1, 0, 0}; // 57600
    for (uint8_t byte : rate)
        uart.ReceiveByte(byte, 115200, out);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[4], 0x09);
    const uint8_t status16[16] = {5, 5};
    out.clear();
    for (uint8_t byte : status16)
        uart.ReceiveByte(byte, 115200, out);
    EXPECT_TRUE(out.empty());
    for (uint8_t byte : status16)
        uart.ReceiveByte(byte, 57600, out);
    EXPECT_EQ(out.size(), 8u);
}

} // namespace
