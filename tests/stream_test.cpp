// Streams: push-back reads, records, C strings, file streams; CRC-8 and COBS;
// the COBS frame layer; serial ports on a pseudo-terminal; TCP sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "aStream.h"
#include "aStreamSerial.h"
#include "aStream_CobsEncoding.h"
#include "aStreamsocket.h"
#include "cobs.h"
#include "crc8.h"
#include "support/RunProcess.h"

namespace {

// A transport made of two queues: what the reader gets, what writers sent.
struct Fake {
    std::deque<uint8_t> incoming;
    std::vector<uint8_t> written;
    int puts = 0, writes = 0;
    aErr getError = aErrNotReady;
    bool deleted = false;
};

aErr fakeGet(uint8_t* byte, aStreamRef ref) {
    Fake* f = static_cast<Fake*>(ref);
    if (f->incoming.empty()) return f->getError;
    *byte = f->incoming.front();
    f->incoming.pop_front();
    return aErrNone;
}
aErr fakePut(const uint8_t* byte, aStreamRef ref) {
    Fake* f = static_cast<Fake*>(ref);
    f->puts++;
    f->written.push_back(*byte);
    return aErrNone;
}
aErr fakeWrite(const uint8_t* bytes, size_t count, aStreamRef ref) {
    Fake* f = static_cast<Fake*>(ref);
    f->writes++;
    f->written.insert(f->written.end(), bytes, bytes + count);
    return aErrNone;
}
aErr fakeDelete(aStreamRef ref) {
    static_cast<Fake*>(ref)->deleted = true;
    return aErrNone;
}

aStream* fakeStream(Fake& fake) {
    return aStream_Create(fakeGet, fakePut, fakeWrite, fakeDelete, &fake);
}

} // namespace

TEST(Stream, ReadsAreAllOrNothing) {
    Fake fake;
    fake.incoming = {1, 2};
    aStream* stream = fakeStream(fake);
    uint8_t buffer[4] = {9, 9, 9, 9};
    EXPECT_EQ(aStream_Read(stream, buffer, 4), aErrNotReady);
    EXPECT_EQ(buffer[0], 9);
    EXPECT_EQ(aStream_Read(stream, buffer, 2), aErrNone);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 2);
    fake.incoming = {3};
    fake.getError = aErrEOF;
    EXPECT_EQ(aStream_Read(stream, buffer, 3), aErrEOF);
    EXPECT_EQ(buffer[0], 3); // the partial bytes at end of file
    fake.getError = aErrIO;
    EXPECT_EQ(aStream_Read(stream, buffer, 1), aErrIO);
    EXPECT_EQ(aStream_Read(nullptr, buffer, 1), aErrParam);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_TRUE(fake.deleted);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_Destroy(&stream), aErrParam);
}

TEST(Stream, PushBackRingGrowsAndKeepsOrder) {
    Fake fake;
    aStream* stream = fakeStream(fake);
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(aStreamBufferChar(stream, static_cast<uint8_t>(i)), aErrNone);
    EXPECT_EQ(aStream_PushBackCapacity(stream), 1024u);
    fake.incoming = {0xEE};
    std::vector<uint8_t> out(601);
    ASSERT_EQ(aStream_Read(stream, out.data(), out.size()), aErrNone);
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(out[static_cast<size_t>(i)], static_cast<uint8_t>(i));
    EXPECT_EQ(out[600], 0xEE);
    // Wrapped ring: take some, push more, the order holds.
    for (int i = 0; i < 500; ++i)
        aStreamBufferChar(stream, static_cast<uint8_t>(i));
    uint8_t first[300];
    ASSERT_EQ(aStream_Read(stream, first, 300), aErrNone);
    for (int i = 0; i < 700; ++i)
        aStreamBufferChar(stream, static_cast<uint8_t>(i + 500));
    std::vector<uint8_t> rest(900);
    ASSERT_EQ(aStream_Read(stream, rest.data(), rest.size()), aErrNone);
    for (int i = 0; i < 900; ++i)
        ASSERT_EQ(rest[static_cast<size_t>(i)], static_cast<uint8_t>(i + 300)) << i;
    aStream_Destroy(&stream);
}

TEST(Stream, WritePrefersPutForOneByte) {
    Fake fake;
    aStream* stream = fakeStream(fake);
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(aStream_Write(stream, data, 1), aErrNone);
    EXPECT_EQ(fake.puts, 1);
    EXPECT_EQ(aStream_Write(stream, data, 2), aErrNone);
    EXPECT_EQ(fake.writes, 1);
    EXPECT_EQ(aStream_Write(stream, data, 0), aErrNone);
    EXPECT_EQ(aStream_Write(stream, nullptr, 1), aErrParam);
    aStream* readOnly = aStream_Create(fakeGet, nullptr, nullptr, nullptr, &fake);
    EXPECT_EQ(aStream_Write(readOnly, data, 2), aErrMode);
    aStream_Destroy(&readOnly);
    aStream_Destroy(&stream);
}

TEST(Stream, RecordsAndCStrings) {
    Fake fake;
    aStream* stream = fakeStream(fake);
    fake.incoming = {'A', 'B', 0, 'C'};
    char text[16];
    ASSERT_EQ(aStream_ReadCString(stream, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "AB");
    uint8_t c;
    ASSERT_EQ(aStream_Read(stream, &c, 1), aErrNone);
    EXPECT_EQ(c, 'C');

    fake.incoming = {'A', 'B', 'C', 'D'};
    uint8_t record[8];
    size_t length = 0;
    const uint8_t zero = 0;
    ASSERT_EQ(aStream_ReadRecord(stream, record, &length, 3, &zero, 1), aErrNone);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(record, record + 3), "ABC");
    ASSERT_EQ(aStream_Read(stream, &c, 1), aErrNone);
    EXPECT_EQ(c, 'D');

    // An unfinished record waits; its bytes come back when the rest arrives.
    fake.incoming = {'x', 'y', '\r'};
    EXPECT_EQ(aStream_ReadCStringRecord(stream, text, sizeof text, "\r\n"), aErrNotReady);
    // The matched "\r" was taken (not pushed back): the record now ends at the next "\r\n".
    fake.incoming = {'\r', '\n'};
    ASSERT_EQ(aStream_ReadCStringRecord(stream, text, sizeof text, "\r\n"), aErrNone);
    EXPECT_STREQ(text, "xy");

    fake.getError = aErrEOF;
    fake.incoming = {'e', 'n'};
    ASSERT_EQ(aStream_ReadRecord(stream, record, &length, sizeof record, &zero, 1), aErrNone);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(aStream_ReadRecord(stream, record, &length, sizeof record, &zero, 1), aErrEOF);
    EXPECT_EQ(length, 0u);

    fake.written.clear();
    EXPECT_EQ(aStream_WriteCString(stream, "hi"), aErrNone);
    EXPECT_EQ(aStream_WriteCStringRecord(stream, "ok", "\r"), aErrNone);
    EXPECT_EQ(fake.written, (std::vector<uint8_t>{'h', 'i', 0, 'o', 'k', '\r', 0}));
    EXPECT_EQ(aStream_WriteRecord(stream, record, 1, nullptr, 1), aErrParam);
    aStream_Destroy(&stream);
}

TEST(Stream, FileStreamsAndFlush) {
    TempDir dir;
    WriteFileText(dir / "in", "hello");
    aStream* in = nullptr;
    aStream* out = nullptr;
    ASSERT_EQ(aStream_CreateFileInput((dir / "in").c_str(), &in), aErrNone);
    ASSERT_EQ(aStream_CreateFileOutput((dir / "out").c_str(), &out), aErrNone);
    EXPECT_EQ(aStream_Flush(in, out), aErrNone);
    aStream_Destroy(&in);
    aStream_Destroy(&out);
    EXPECT_EQ(ReadFileText(dir / "out"), "hello");
    EXPECT_EQ(aStream_CreateFileInput((dir / "missing").c_str(), &in), aErrResource);
    EXPECT_EQ(aStream_CreateFileInput(nullptr, &in), aErrResource);
    ASSERT_EQ(aStream_CreateFileInput((dir / "in").c_str(), &in), aErrNone);
    uint8_t byte;
    EXPECT_EQ(aStream_Write(in, &byte, 1), aErrMode);
    aStream_Destroy(&in);
}

TEST(Crc8, PublishedValues) {
    EXPECT_EQ(crc8_create(nullptr, 0), 0);
    EXPECT_EQ(crc8_create(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xA1);
    EXPECT_EQ(crc8_create(reinterpret_cast<const uint8_t*>("abc"), 3), 0x42);
    EXPECT_TRUE(crc8_check(reinterpret_cast<const uint8_t*>("abc"), 3, 0x42));
}

TEST(Cobs, PublishedExamplesAndRoundTrips) {
    struct Case {
        std::vector<uint8_t> plain, encoded;
    } cases[] = {
        {{}, {0x01}},
        {{0x00}, {0x01, 0x01}},
        {{0x00, 0x00}, {0x01, 0x01, 0x01}},
        {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {{0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
        {{0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(COBS_ENCODED_MAX(c.plain.size()));
        out.resize(cobs_encode(c.plain.data(), c.plain.size(), out.data()));
        EXPECT_EQ(out, c.encoded);
        std::vector<uint8_t> back(out.size());
        back.resize(cobs_decode(out.data(), out.size(), back.data()));
        EXPECT_EQ(back, c.plain);
    }
    // 254 non-zero bytes make one full block.
    std::vector<uint8_t> long254(254, 7);
    std::vector<uint8_t> out(COBS_ENCODED_MAX(300));
    size_t n = cobs_encode(long254.data(), long254.size(), out.data());
    EXPECT_EQ(n, 255u + 1);
    EXPECT_EQ(out[0], 0xFF);
    // In place, for every length a frame can have.
    for (size_t length = 0; length <= 300; ++length) {
        std::vector<uint8_t> buffer(COBS_ENCODED_MAX(length));
        for (size_t i = 0; i < length; ++i)
            buffer[i] = static_cast<uint8_t>(i % 7 == 3 ? 0 : i);
        std::vector<uint8_t> plain(buffer.begin(), buffer.begin() + static_cast<long>(length));
        size_t encoded = cobs_encode_inplace(buffer.data(), length);
        for (size_t i = 0; i < encoded; ++i)
            ASSERT_NE(buffer[i], 0) << length;
        size_t decoded = cobs_decode_inplace(buffer.data(), encoded);
        ASSERT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(decoded)), plain);
    }
    const uint8_t pastEnd[] = {0x05, 0x11, 0x22};
    uint8_t scratch[8];
    EXPECT_EQ(cobs_decode(pastEnd, sizeof pastEnd, scratch), 0u);
}

TEST(CobsStream, FramesPacketsAndDropsBadFrames) {
    Fake fake;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateCobsEncoding(fakeGet, fakePut, fakeWrite, fakeDelete, &fake, &stream), aErrNone);
    // Writing: each packet, also the largest, becomes one frame with no zero before its delimiter.
    std::vector<uint8_t> packets = {0x02, 0x01, 0x00};
    std::vector<uint8_t> full = {0x06, 28};
    for (int i = 0; i < 28; ++i)
        full.push_back(static_cast<uint8_t>(i));
    packets.insert(packets.end(), full.begin(), full.end());
    ASSERT_EQ(aStream_Write(stream, packets.data(), packets.size()), aErrNone);
    EXPECT_EQ(fake.writes, 2);
    std::vector<uint8_t> frames = fake.written;
    ASSERT_EQ(frames.back(), 0);
    size_t firstEnd = std::find(frames.begin(), frames.end(), 0) - frames.begin();
    EXPECT_EQ(firstEnd, 5u);                      // 02 01 00 + CRC, encoded in 5 bytes
    EXPECT_EQ(frames.size() - firstEnd - 1, 33u); // 30 packet bytes + CRC -> 32 encoded + delimiter

    // Reading those frames back gives the packets; a corrupted one is dropped.
    std::vector<uint8_t> corrupt(frames.begin(), frames.begin() + static_cast<long>(firstEnd) + 1);
    corrupt[2] ^= 0x40;
    fake.incoming.assign(corrupt.begin(), corrupt.end());
    fake.incoming.push_back(0); // two delimiters in a row: nothing
    fake.incoming.insert(fake.incoming.end(), frames.begin(), frames.end());
    std::vector<uint8_t> got;
    int packetErrors = 0;
    for (int i = 0; i < 200; ++i) {
        uint8_t byte;
        aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone) got.push_back(byte);
        if (err == aErrPacket) packetErrors++;
    }
    EXPECT_EQ(packetErrors, 1);
    EXPECT_EQ(got, packets);
    aStream_Destroy(&stream);
    EXPECT_TRUE(fake.deleted);
}

TEST(CobsStream, GoodFrameIsNotReadyOnceThenItsBytes) {
    Fake fake;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateCobsEncoding(fakeGet, fakePut, fakeWrite, fakeDelete, &fake, &stream), aErrNone);
    std::vector<uint8_t> body = {0x04, 0x02, 0x00, 0x01};
    body.push_back(crc8_create(body.data(), body.size()));
    std::vector<uint8_t> frame(16);
    frame.resize(cobs_encode(body.data(), body.size(), frame.data()));
    frame.push_back(0);
    fake.incoming.assign(frame.begin(), frame.end());
    uint8_t byte;
    for (size_t i = 0; i < frame.size(); ++i)
        EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    for (uint8_t expected : {0x04, 0x02, 0x00, 0x01}) {
        ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
        EXPECT_EQ(byte, expected);
    }
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    // A frame whose length byte disagrees with its size.
    std::vector<uint8_t> wrong = {0x04, 0x03, 0x00, 0x01};
    wrong.push_back(crc8_create(wrong.data(), wrong.size()));
    frame.assign(16, 0);
    frame.resize(cobs_encode(wrong.data(), wrong.size(), frame.data()));
    frame.push_back(0);
    fake.incoming.assign(frame.begin(), frame.end());
    aErr last = aErrNone;
    for (size_t i = 0; i < frame.size(); ++i)
        last = aStream_Read(stream, &byte, 1);
    EXPECT_EQ(last, aErrPacket);
    aStream_Destroy(&stream);
}

TEST(SerialStream, ArgumentsAndSettingsOnAPseudoTerminal) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    struct termios before;
    tcgetattr(slave, &before);
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateSerial(name, 6, 0, 2, 0, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSerial(name, 8, 0, 0, 0, &stream), aErrParam);
    EXPECT_EQ(aStream_CreateSerial("/dev/no-such-port", 6, 0, 0, 0, &stream), aErrNotFound);
    EXPECT_EQ(aStream_CreateSerial(std::string(5000, 'x').c_str(), 6, 0, 0, 0, &stream), aErrParam);
    EXPECT_EQ(aStream_CreateSerial(nullptr, 6, 0, 0, 0, &stream), aErrResource);

    ASSERT_EQ(aStream_CreateSerial(name, 6, 0, 0, 0, &stream), aErrNone);
    uint8_t byte;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady); // at once
    ASSERT_EQ(write(master, "Z", 1), 1);
    struct pollfd p = {slave, POLLIN, 0};
    poll(&p, 1, 1000);
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 'Z');
    ASSERT_EQ(aStream_Write(stream, reinterpret_cast<const uint8_t*>("ok"), 2), aErrNone);
    char echo[2];
    ASSERT_EQ(read(master, echo, 2), 2);
    EXPECT_EQ(std::string(echo, 2), "ok");
    aStream_Destroy(&stream);
    struct termios after;
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    close(master);
    close(slave);
    EXPECT_EQ(aStream_SerialBaudCode(115200), 6);
    EXPECT_EQ(aStream_SerialBaudCode(300), -1);
}

// Closing the far end of a serial line is the end of the line for both kinds
// of serial stream: aErrIO, not the aErrNotReady of a quiet line.
TEST(SerialStream, HangUpIsAnIOErrorNotAQuietLine) {
    using Maker = aErr (*)(const char*, uint32_t, uint32_t, uint32_t, uint32_t, aStream**);
    const struct {
        const char* name;
        Maker make;
    } cases[] = {{"raw", aStream_CreateSerial}, {"packetized", aStream_CreateSerial_Packetized}};
    for (const auto& c : cases) {
        int master = -1, slave = -1;
        char name[256];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        aStream* stream = nullptr;
        ASSERT_EQ(c.make(name, 6, 0, 0, 0, &stream), aErrNone) << c.name;
        close(slave);
        uint8_t byte = 0;
        EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady) << c.name; // alive and quiet
        close(master);
        // Bounded: a quiet line would answer aErrNotReady for ever.
        aErr err = aErrNotReady;
        for (int i = 0; i < 100 && err == aErrNotReady; ++i)
            err = aStream_Read(stream, &byte, 1);
        EXPECT_EQ(err, aErrIO) << c.name;
        aStream_Destroy(&stream);
    }
}

TEST(SocketStream, ConnectErrors) {
    const struct {
        int error;
        aErr result;
    } cases[] = {{EAGAIN, aErrConnection},
                 {ECONNRESET, aErrConnection},
                 {ETIMEDOUT, aErrConnection},
                 {ECONNREFUSED, aErrConnection},
                 {EHOSTUNREACH, aErrIO},
                 {ENETUNREACH, aErrIO},
                 {EACCES, aErrIO}};
    for (const auto& c : cases)
        EXPECT_EQ(aStream_SocketConnectError(c.error), c.result) << c.error;
}

TEST(SocketStream, ConnectRefusedAndDataBothWays) {
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), 1, &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), 1, nullptr), aErrResource);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), ntohs(address.sin_port), &stream), aErrNone);
    int peer = accept(listener, nullptr, nullptr);
    uint8_t byte;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    ASSERT_EQ(write(peer, "Q", 1), 1);
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 'Q');
    ASSERT_EQ(aStream_Write(stream, reinterpret_cast<const uint8_t*>("hi"), 2), aErrNone);
    char got[2];
    ASSERT_EQ(read(peer, got, 2), 2);

    // A peer that never reads: the write gives up after its tries and says so.
    std::vector<uint8_t> big(64 << 20, 0x55);
    EXPECT_EQ(aStream_Write(stream, big.data(), big.size()), aErrWrite);

    // A peer that goes away is a broken connection, not a quiet one.
    close(peer);
    close(listener);
    aErr err = aErrNotReady;
    for (int i = 0; i < 20 && err == aErrNotReady; ++i)
        err = aStream_Read(stream, &byte, 1);
    EXPECT_EQ(err, aErrConnection);
    aStream_Destroy(&stream);
}
