// The network broker, its client stream, networking-enabled links and the
// network discovery, against a simulated module over TCP. Runs inside a
// private network namespace (tools/run-in-netns.sh): brokers answer multicast
// discovery on loopback, and beacons go out on the namespace's 198.51.100.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"
#include "Simulator.h"
#include "aLink.h"
#include "aMulticast.h"
#include "aServer_ZeroMQ.h"
#include "aUEI.h"
#include "autoGen_SystemClass_CPP.h"
#include "aEtherDiscovery.h"
#include "aNetworkKeys.h"
#include "support/KeyHome.h"
#include "support/Wait.h"
#include "zBeaconInterface.h"

using namespace Tavrin::Orvane;

namespace {

const uint32_t kSerial = 0x0012AB3F;
const uint8_t kAddress = 6, kModel = 4;
const char* kInterface = "198.51.100.1";
const std::string& s_keyHome = TestKeyHome(); // before any broker or client of this process

uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

linkSpec tcpSpec(uint16_t port) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = kSerial;
    spec.t.ip.ipAddress = loopback();
    spec.t.ip.ipPort = port;
    return spec;
}

typedef std::vector<uint8_t> Bytes;

// How a raw client shows itself: a key the broker's allow-list admits as
// trusted or as a reader, a key it does not know, or no CURVE at all.
enum class Key { Trusted, Reader, Unknown, Plain };

// A client of the broker as any program on the network would be: one DEALER
// of CZMQ's, one packet per frame, with a CURVE key pair of its own (admitted
// as asked) and the broker's public key from the key home.
class RawClient {
  public:
    explicit RawClient(uint16_t port, Key key = Key::Trusted, const char* host = "127.0.0.1")
        : m_socket(zsock_new_dealer(nullptr)) {
        zsock_set_rcvtimeo(m_socket, 100);
        if (key != Key::Plain) {
            static std::atomic<int> s_clients{0};
            std::string reason, name = "raw-" + std::to_string(++s_clients);
            zcert_t* mine = zcert_new();
            if (key != Key::Unknown) {
                EXPECT_TRUE(
                    aNetworkKeys_AllowClient(zcert_public_txt(mine), key == Key::Trusted, name.c_str(), &reason))
                    << reason;
            }
            zcert_apply(mine, m_socket);
            zcert_destroy(&mine);
            zcert_t* broker = aNetworkKeys_Certificate("broker", &reason);
            EXPECT_NE(broker, nullptr) << reason;
            if (broker) zsock_set_curve_serverkey(m_socket, zcert_public_txt(broker));
            zcert_destroy(&broker);
        }
        zsock_connect(m_socket, "tcp://%s:%u", host, port);
    }
    ~RawClient() { zsock_destroy(&m_socket); }
    void Send(const Bytes& frame) {
        zframe_t* f = zframe_new(frame.data(), frame.size());
        zframe_send(&f, m_socket, 0);
    }
    // The next frame within the time, else empty.
    Bytes Receive(int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            zframe_t* f = zframe_recv(m_socket);
            if (!f) continue;
            if (zframe_size(f) == 0) { // not a packet (the broker asking whether it is still there)
                zframe_destroy(&f);
                ++asked;
                continue;
            }
            Bytes bytes(zframe_data(f), zframe_data(f) + zframe_size(f));
            zframe_destroy(&f);
            return bytes;
        }
        return {};
    }

    size_t asked = 0; // times the broker asked whether it is still there

  private:
    zsock_t* m_socket;
};

// System get of one option: 03 (option | GET) (index | REQUEST).
Bytes systemGet(uint8_t option) {
    return {kAddress, 3, 3, static_cast<uint8_t>(option | 0x40), 0x20};
}

// The simulated module the broker serves.
sim::ModuleDescription served() {
    sim::ModuleDescription d;
    d.serial = kSerial;
    d.address = kAddress;
    d.model = kModel;
    return d;
}

Bytes modelReply() {
    return {kAddress, 4, 3, 8, 0, kModel};
}

class Broker : public ::testing::Test {
  protected:
    void SetUp() override {
        device = &simulator.Add(served());
        ASSERT_EQ(server.connectFromSpec(tcpSpec(simulator.TcpPort(0))), aErrNone);
        aEtherConfig config;
        ASSERT_EQ(server.getConfig(&config), aErrNone);
        port = config.assignedPort;
        ASSERT_NE(port, 0);
    }

    sim::Simulator simulator;
    sim::SimModule* device = nullptr;
    Module server{kAddress, 0}; // networking on: a broker in front of its link
    uint16_t port = 0;
};

TEST_F(Broker, TheServingModuleTalksThroughItsBroker) {
    SystemClass system;
    system.init(&server, 0);
    uint8_t model = 0;
    uint32_t serial = 0;
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, kModel);
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerial);
    RawClient raw(port);
    raw.Send(systemGet(8));
    EXPECT_EQ(raw.Receive(), modelReply());
}

TEST_F(Broker, RepliesReachTheClientThatAsked) {
    // Two clients ask different questions as fast as they can; each answer is its own.
    std::atomic<int> wrong{0}, missing{0};
    auto ask = [&](uint8_t option, const Bytes& answerStart, int times) {
        RawClient raw(port);
        for (int i = 0; i < times; ++i) {
            raw.Send(systemGet(option));
            Bytes reply = raw.Receive();
            if (reply.empty())
                ++missing;
            else if (reply.size() < answerStart.size() ||
                     !std::equal(answerStart.begin(), answerStart.end(), reply.begin()))
                ++wrong;
        }
    };
    std::thread a(ask, 8, Bytes{kAddress, 4, 3, 8}, 300);
    std::thread b(ask, 9, Bytes{kAddress, 7, 3, 9}, 300); // the serial number
    SystemClass system;
    system.init(&server, 0);
    for (int i = 0; i < 100; ++i) {
        uint32_t serial = 0;
        EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, kSerial);
    }
    a.join();
    b.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(missing, 0);
}

TEST_F(Broker, ARequestWithoutAReplyIsDroppedAndTheNextClientStillGetsItsOwn) {
    const uint8_t kSilent = 0x31;
    device->SetHandler(kSilent, [](sim::SimModule&, const sim::Packet&) {});
    RawClient first(port), second(port);
    first.Send({kAddress, 3, kSilent, 0x41, 0x20});
    ASSERT_TRUE(device->WaitFor([&](const sim::Packet& p) { return !p.data.empty() && p.data[0] == kSilent; }, 10000));
    second.Send(systemGet(8));
    EXPECT_EQ(second.Receive(), modelReply()); // after the first request's 2 s
    EXPECT_TRUE(first.Receive(200).empty());
    // The dropped request left nothing behind: the first client's next reply is its own.
    first.Send(systemGet(8));
    EXPECT_EQ(first.Receive(), modelReply());
    EXPECT_TRUE(second.Receive(200).empty());
}

TEST_F(Broker, AClientThatGoesMidRequestTakesNoReplyFromTheNext) {
    const uint8_t kSlow = 0x32;
    // A reply that comes late, after its client has gone.
    device->SetHandler(kSlow, [](sim::SimModule& m, const sim::Packet& p) {
        std::thread([&m, p] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            m.Send({p.address, {kSlow, 0x01, 0x00, 0x5A}});
        }).detach();
    });
    {
        RawClient gone(port);
        gone.Send({kAddress, 3, kSlow, 0x41, 0x20});
        ASSERT_TRUE(
            device->WaitFor([&](const sim::Packet& p) { return !p.data.empty() && p.data[0] == kSlow; }, 10000));
    }
    RawClient next(port);
    next.Send(systemGet(8));
    EXPECT_EQ(next.Receive(), modelReply());
    EXPECT_TRUE(next.Receive(500).empty());
}

TEST_F(Broker, ForceRouteFromAClientNeverReachesTheDevice) {
    auto routes = [&] { return device->Count([](const sim::Packet& p) { return p.address == cmdFORCEROUTE; }); };
    size_t before = routes();
    RawClient raw(port);
    raw.Send({cmdFORCEROUTE, 1, 1});
    raw.Send(systemGet(8));
    EXPECT_EQ(raw.Receive(), modelReply()); // the blocked command waits for no reply
    EXPECT_EQ(routes(), before);
}

TEST_F(Broker, FramesThatAreNotPacketsAreIgnored) {
    RawClient raw(port);
    const Bytes bad[] = {{},           {kAddress},       {kAddress, 5, 3, 0x48}, {kAddress, 1, 3, 0x48, 0x20},
                         Bytes(31, 2), {kAddress, 29, 0}};
    for (const Bytes& frame : bad)
        raw.Send(frame);
    zsock_t* multi = zsock_new_dealer(nullptr);
    zsock_connect(multi, "tcp://127.0.0.1:%u", port);
    zstr_sendm(multi, "two");
    zstr_send(multi, "frames");
    raw.Send(systemGet(8));
    EXPECT_EQ(raw.Receive(), modelReply());
    EXPECT_TRUE(raw.Receive(300).empty());
    zsock_destroy(&multi);
}

TEST_F(Broker, ByteArraySetsOfTwoClientsReachTheDeviceEachInOnePiece) {
    const uint8_t kBytes = 0x33;
    device->SetHandler(kBytes, [](sim::SimModule& m, const sim::Packet& p) {
        if ((p.data.back() & 0x80) == 0) m.Send({p.address, {kBytes, p.data[1], 0x00, p.data.back()}});
    });
    // Three packets each: two full ones that continue, then the last.
    auto piece = [&](uint8_t client, uint8_t sequence, bool last) {
        Bytes frame{kAddress, 0, kBytes, 0x81, 0x00};
        size_t values = last ? 5 : 24;
        for (size_t i = 0; i < values; ++i)
            frame.push_back(client);
        frame.push_back(static_cast<uint8_t>(sequence | (last ? 0 : 0x80)));
        frame[1] = static_cast<uint8_t>(frame.size() - 2);
        return frame;
    };
    RawClient a(port), b(port);
    for (uint8_t sequence = 0; sequence < 3; ++sequence) {
        a.Send(piece(0xA0, sequence, sequence == 2));
        b.Send(piece(0xB0, sequence, sequence == 2));
    }
    EXPECT_EQ(a.Receive(), (Bytes{kAddress, 4, kBytes, 0x81, 0x00, 0x02}));
    EXPECT_EQ(b.Receive(), (Bytes{kAddress, 4, kBytes, 0x81, 0x00, 0x02}));
    std::vector<uint8_t> order;
    for (const sim::Packet& p : device->Received())
        if (!p.data.empty() && p.data[0] == kBytes) order.push_back(p.data[3]);
    ASSERT_EQ(order.size(), 6u);
    EXPECT_TRUE(order == (std::vector<uint8_t>{0xA0, 0xA0, 0xA0, 0xB0, 0xB0, 0xB0}) ||
                order == (std::vector<uint8_t>{0xB0, 0xB0, 0xB0, 0xA0, 0xA0, 0xA0}));
}

TEST_F(Broker, AnAbandonedByteArraySetDoesNotHoldItsClientsNextRequests) {
    // The first piece of a set that never goes on, then an ordinary request.
    Bytes first{kAddress, 28, 0x33, 0x81, 0x00};
    first.resize(2 + 27, 0xEE);
    first.push_back(0x80);
    RawClient raw(port);
    raw.Send(first);
    raw.Send(systemGet(8));
    EXPECT_EQ(raw.Receive(), modelReply());
    EXPECT_EQ(device->Count([](const sim::Packet& p) { return !p.data.empty() && p.data[0] == 0x33; }), 0u);
    EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
}

TEST_F(Broker, StrayContinuingFramesNeverCrossRepliesBetweenClients) {
    // A third client sends the middle of a byte-array set the broker never saw
    // begin: the device must not get it, and nobody's replies may shift.
    RawClient stray(port), a(port), b(port);
    Bytes middle{kAddress, 28, 0x33, 0x81, 0x00};
    middle.resize(2 + 27, 0xEE);
    middle.push_back(0x80 | 5); // sequence 5, continues
    stray.Send(middle);
    Bytes refusal = stray.Receive();
    ASSERT_EQ(refusal.size(), 6u);
    EXPECT_EQ(refusal[4], 0x80); // a UEI error for its client
    for (int i = 0; i < 10; ++i) {
        a.Send(systemGet(8));
        b.Send(systemGet(9));
        EXPECT_EQ(a.Receive(), modelReply());
        Bytes serial = b.Receive();
        ASSERT_GE(serial.size(), 4u);
        EXPECT_EQ(serial[3], 9);
    }
    EXPECT_EQ(device->Count([](const sim::Packet& p) { return !p.data.empty() && p.data[0] == 0x33; }), 0u);
}

TEST_F(Broker, ALargeByteArraySetReachesTheDeviceWhole) {
    // 2,100 packets of 24 bytes (50,400 bytes), as Link sends a large set; the
    // device acknowledges the last one with the count of pieces it got.
    const uint8_t kBytes = 0x35;
    std::atomic<int> pieces{0};
    device->SetHandler(kBytes, [&](sim::SimModule& m, const sim::Packet& p) {
        ++pieces;
        if ((p.data.back() & 0x80) == 0)
            m.Send({p.address, {kBytes, p.data[1], 0x00, uint8_t(pieces.load() >> 8), uint8_t(pieces.load())}});
    });
    RawClient writer(port), other(port);
    const int kPieces = 2100;
    for (int i = 0; i < kPieces; ++i) {
        bool last = i == kPieces - 1;
        Bytes frame{kAddress, 0, kBytes, 0x81, 0x00};
        frame.resize(5 + 24, static_cast<uint8_t>(i));
        frame.push_back(static_cast<uint8_t>((i & 0x7F) | (last ? 0 : 0x80)));
        frame[1] = static_cast<uint8_t>(frame.size() - 2);
        writer.Send(frame);
        if (i % 500 == 0) other.Send(systemGet(8)); // other clients go on meanwhile
    }
    Bytes ack = writer.Receive(20000);
    ASSERT_EQ(ack.size(), 7u);
    EXPECT_EQ(ack[5] << 8 | ack[6], kPieces);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(other.Receive(), modelReply());
}

TEST_F(Broker, AReplyLaterThanItsBoundGoesToNoOne) {
    // The device answers 2.3 s late; a second client asks meanwhile; the late
    // reply must reach neither of them, and the first client's next reply is its own.
    const uint8_t kLate = 0x36;
    device->SetHandler(kLate, [](sim::SimModule& m, const sim::Packet& p) {
        std::thread([&m, p] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2300));
            m.Send({p.address, {kLate, 0x01, 0x00, 0x5A}});
        }).detach();
    });
    RawClient first(port), second(port);
    first.Send({kAddress, 3, kLate, 0x41, 0x20});
    ASSERT_TRUE(device->WaitFor([&](const sim::Packet& p) { return !p.data.empty() && p.data[0] == kLate; }, 10000));
    second.Send(systemGet(8));
    EXPECT_EQ(second.Receive(), modelReply());
    // Well after the late reply came: the first client's next reply is its own.
    ASSERT_TRUE(WaitUntil(
        [&] { return device->Count([](const sim::Packet& p) { return !p.data.empty() && p.data[0] == kLate; }) > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    first.Send(systemGet(9));
    Bytes reply = first.Receive();
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply[2], 3);
    EXPECT_EQ(reply[3], 9);
    EXPECT_TRUE(first.Receive(300).empty());
    EXPECT_TRUE(second.Receive(300).empty());
}

TEST_F(Broker, SecondModuleFindsTheBrokerAndSharesTheDevice) {
    // Another module (as another program would) asks for the device by serial
    // number over USB; there is none, so it falls back to the network and
    // finds this broker.
    Module other(kAddress, 0);
    ASSERT_EQ(other.discoverAndConnect(USB, kSerial), aErrNone);
    linkSpec spec;
    ASSERT_EQ(other.getLink()->getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, static_cast<uint32_t>(AETHER_TCPIP));
    EXPECT_EQ(spec.t.ip.ipPort, port);
    SystemClass mine, theirs;
    mine.init(&server, 0);
    theirs.init(&other, 0);
    std::atomic<int> failures{0};
    std::thread t([&] {
        for (int i = 0; i < 100; ++i) {
            uint32_t serial = 0;
            if (theirs.getSerialNumber(&serial) != aErrNone || serial != kSerial) ++failures;
        }
    });
    for (int i = 0; i < 100; ++i) {
        uint8_t model = 0;
        if (mine.getModel(&model) != aErrNone || model != kModel) ++failures;
    }
    t.join();
    EXPECT_EQ(failures, 0);
    // Without fallback, a USB search finds nothing.
    Module strict(kAddress, 0);
    aEtherConfig config;
    config.fallback = false;
    ASSERT_EQ(strict.setConfig(config), aErrNone);
    EXPECT_EQ(strict.discoverAndConnect(USB, kSerial), aErrNotFound);
}

// True when nothing listens on the loopback port any more.
bool portClosed(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    close(fd);
    return refused;
}

TEST(BrokerLifetime, TheBrokerGoesWithItsNetworkingUserWhileADirectUserStays) {
    sim::Simulator simulator;
    simulator.Add(served());
    // A direct user first, then a networking one of the same device link.
    Module direct(kAddress, 0);
    aEtherConfig off;
    off.enabled = false;
    off.fallback = false;
    ASSERT_EQ(direct.setConfig(off), aErrNone);
    ASSERT_EQ(direct.connectFromSpec(tcpSpec(simulator.TcpPort(0))), aErrNone);
    Module networking(kAddress, 0);
    ASSERT_EQ(networking.connectFromSpec(tcpSpec(simulator.TcpPort(0))), aErrNone);
    aEtherConfig config;
    ASSERT_EQ(networking.getConfig(&config), aErrNone);
    uint16_t port = config.assignedPort;
    ASSERT_NE(port, 0);
    ASSERT_FALSE(portClosed(port));
    // The networking user goes, and its broker with it (no longer served, nor
    // found): the direct user keeps the device link and its replies.
    networking.disconnect();
    EXPECT_TRUE(WaitUntil([&] { return portClosed(port); }, 10000));
    SystemClass mine;
    mine.init(&direct, 0);
    uint8_t model = 0;
    EXPECT_EQ(mine.getModel(&model), aErrNone);
    EXPECT_EQ(model, kModel);
}

TEST_F(Broker, StreamsReachTheClientsThatEnabledThem) {
    Module other(kAddress, 0);
    ASSERT_EQ(other.discoverAndConnect(AETHER, kSerial), aErrNone);
    RawClient bystander(port);
    std::atomic<int> samples{0};
    sim::StreamSource source;
    source.command = 3;
    source.option = 0x11;
    source.type = 3;
    source.perSecond = 200;
    device->Streams().AddSource(source);
    {
        // A client that enables the stream and goes: the broker forgets it.
        RawClient leaver(port);
        leaver.Send({kAddress, 7, cmdSTREAM, 0x81, 0x20, 0x06, 0x03, 0x11, 0x00});
        EXPECT_FALSE(leaver.Receive().empty()); // the acknowledgement or a sample
    }
    ASSERT_EQ(other.getLink()->registerStreamCallback(
                  kAddress, 3, 0x11, 0, true,
                  [&](const aPacket*, void*) -> uint8_t {
                      ++samples;
                      return 0;
                  },
                  nullptr),
              aErrNone);
    EXPECT_TRUE(WaitUntil([&] { return samples >= 20; }));
    other.getLink()->registerStreamCallback(kAddress, 3, 0x11, 0, false, StreamCallback(), nullptr);
    other.disconnect();
    EXPECT_TRUE(bystander.Receive(300).empty());
}

TEST_F(Broker, ClientsWaitingWhenTheBrokerStopsGetAnErrorInBoundedTime) {
    const uint8_t kSilent = 0x34;
    device->SetHandler(kSilent, [](sim::SimModule&, const sim::Packet&) {});
    Module other(kAddress, 0);
    ASSERT_EQ(other.discoverAndConnect(AETHER, kSerial), aErrNone);
    RawClient raw(port);
    raw.Send({kAddress, 3, kSilent, 0x41, 0x20});
    // The device has the silent request: everything after it waits behind it.
    ASSERT_TRUE(device->WaitFor([&](const sim::Packet& p) { return !p.data.empty() && p.data[0] == kSilent; }, 10000));
    std::atomic<bool> answered{false};
    aErr result = aErrNone;
    std::thread waiter([&] {
        SystemClass system;
        system.init(&other, 0);
        uint8_t model = 0;
        result = system.getModel(&model); // queued behind the silent request
        answered = true;
    });
    auto started = std::chrono::steady_clock::now();
    server.disconnect(); // the broker goes with the serving link
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(WaitUntil([&] { return answered.load(); }));
    waiter.join();
    EXPECT_NE(result, aErrNone);
    EXPECT_TRUE(raw.Receive(300).empty());
}

// Ctrl+C is the program's: once its networking Module has disconnected, a
// program that leaves SIGINT to its default is ended by it.
TEST_F(Broker, AfterDisconnectingCtrlCEndsAProgramThatDoesNotCatchIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            server.disconnect();
            raise(SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

std::atomic<int> s_interrupts{0};

// A program that catches Ctrl+C and gets it over and over while its broker
// shuts down with a request waiting on the device still ends cleanly.
TEST_F(Broker, RepeatedCtrlCDuringShutDownEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint8_t kSilent = 0x38;
    device->SetHandler(kSilent, [](sim::SimModule&, const sim::Packet&) {});
    EXPECT_EXIT(
        {
            struct sigaction action;
            memset(&action, 0, sizeof action);
            action.sa_handler = [](int) { ++s_interrupts; };
            sigaction(SIGINT, &action, nullptr);
            RawClient raw(port);
            raw.Send({kAddress, 3, kSilent, 0x41, 0x20});
            device->WaitFor([&](const sim::Packet& p) { return !p.data.empty() && p.data[0] == kSilent; }, 10000);
            pthread_t main = pthread_self();
            std::atomic<bool> done{false};
            std::thread interrupter([&] {
                for (int i = 0; i < 2000 && !done; ++i) {
                    pthread_kill(main, SIGINT);
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
            // The shut-down starts once Ctrl+C is coming (on a busy machine the
            // interrupter may start late, and a short shut-down is over before it).
            for (int i = 0; i < 100000 && s_interrupts == 0; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            server.disconnect();
            done = true;
            interrupter.join();
            exit(s_interrupts > 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BrokerRouted, ARoutedModuleUsesItsRoutersBroker) {
    sim::Simulator simulator;
    sim::ModuleDescription router;
    router.serial = 0xD272031D;
    router.address = 6;
    router.model = 15;
    simulator.Add(router);
    sim::ModuleDescription behind;
    behind.serial = 0x2181F0EE;
    behind.address = 10;
    behind.model = 14;
    simulator.AddRouted(0, behind);
    Module hub(6, 0); // networking on
    ASSERT_EQ(hub.connectFromSpec(tcpSpec(simulator.TcpPort(0))), aErrNone);
    SystemClass hubSystem;
    hubSystem.init(&hub, 0);
    ASSERT_EQ(hubSystem.routeToMe(1), aErrNone);
    Module routed(10, false, 0);
    ASSERT_EQ(routed.connectThroughLinkModule(hub), aErrNone);
    EXPECT_EQ(routed.getLink()->getLinkId(), hub.getLink()->getLinkId());
    linkSpec spec;
    ASSERT_EQ(routed.getLink()->getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, static_cast<uint32_t>(AETHER));
    aEtherConfig config;
    ASSERT_EQ(hub.getConfig(&config), aErrNone);
    EXPECT_EQ(spec.t.ip.ipPort, config.assignedPort);
    SystemClass system;
    system.init(&routed, 0);
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x2181F0EEu);
    routed.disconnect();
    EXPECT_TRUE(hub.isConnected()); // one use dropped, the router's remains
    EXPECT_EQ(hubSystem.routeToMe(0), aErrNone);
}

// A broker made directly on an engine link, as the link engine makes one.
class BareBroker : public ::testing::Test {
  protected:
    void SetUp() override {
        simulator.Add(served());
        link = aLink_CreateTCPIP(kSerial, loopback(), simulator.TcpPort(0));
        ASSERT_NE(link, 0u);
    }
    void TearDown() override {
        aServer_Destroy(&server);
        aLink_Destroy(&link);
    }
    void Start(bool localOnly, uint32_t face, bool plain = false) {
        server = aServer_Create(link, face, localOnly);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(aServer_SetPlain(server, plain), aErrNone);
        ASSERT_EQ(aServer_Start(server), aErrNone);
        ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
    }

    sim::Simulator simulator;
    aLinkId link = 0;
    aServer* server = nullptr;
    uint16_t port = 0;
};

std::vector<linkSpec> found(uint32_t face) {
    std::vector<linkSpec> specs;
    aDiscovery_EnumerateModules(
        AETHER,
        [](const linkSpec* spec, bool* flag, void* ref) {
            static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
            *flag = true;
            return true;
        },
        &specs, face);
    return specs;
}

TEST_F(BareBroker, DiscoveryFindsABrokerOnlyOnceItsModelIsSet) {
    Start(true, 0);
    EXPECT_TRUE(found(0).empty());
    ASSERT_EQ(aServer_SetModuleAddress(server, kAddress), aErrNone);
    ASSERT_EQ(aServer_SetModel(server, kModel), aErrNone);
    std::vector<linkSpec> specs = found(0);
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].type, static_cast<uint32_t>(AETHER_TCPIP));
    EXPECT_EQ(specs[0].serialNumber, kSerial);
    EXPECT_EQ(specs[0].module, kAddress);
    EXPECT_EQ(specs[0].model, kModel);
    EXPECT_EQ(specs[0].t.ip.ipAddress, loopback());
    EXPECT_EQ(specs[0].t.ip.ipPort, port);
    EXPECT_EQ(aServer_Create(link + 1000, 0, true), nullptr);
    EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
}

TEST_F(BareBroker, BeaconsFindABrokerServingAnInterface) {
    in_addr face;
    inet_pton(AF_INET, kInterface, &face);
    Start(false, face.s_addr);
    uint32_t bound = 0;
    ASSERT_EQ(aServer_GetInterface(server, &bound), aErrNone);
    EXPECT_EQ(bound, face.s_addr);
    EXPECT_TRUE(found(face.s_addr).empty()); // model 0: silent
    aServer_SetModuleAddress(server, kAddress);
    aServer_SetModel(server, kModel);
    std::vector<linkSpec> specs = found(face.s_addr);
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].t.ip.ipAddress, face.s_addr);
    EXPECT_EQ(specs[0].t.ip.ipPort, port);
    // A client on the interface reaches the device through it.
    RawClient raw(port, Key::Trusted, kInterface);
    raw.Send(systemGet(8));
    EXPECT_EQ(raw.Receive(), modelReply());
    // The discovery gave back the interface it found (the broker's).
    EXPECT_STREQ(zBeaconInterface_get(), kInterface);
}

TEST_F(BareBroker, ABrokerInFrontOfAStreamingDeviceAnswersRequestsWithTheirReplies) {
    sim::StreamSource source;
    source.command = 3;
    source.option = 0x11;
    source.perSecond = 500;
    simulator.Module(0).Streams().AddSource(source);
    // The device streams before the broker starts: its samples wait in the link.
    const uint8_t enable[7] = {cmdSTREAM, 0x81, 0x20, 0x06, 0x03, 0x11, 0x00};
    aPacket* packet = aPacket_CreateWithData(kAddress, sizeof enable, enable);
    ASSERT_EQ(aLink_PutPacket(link, packet), aErrNone);
    aPacket_Destroy(&packet);
    ASSERT_TRUE(WaitUntil([&] { return simulator.Module(0).Streams().Sent() > 50; }));
    Start(true, 0);
    RawClient raw(port);
    for (int i = 0; i < 5; ++i) {
        raw.Send(systemGet(8));
        EXPECT_EQ(raw.Receive(), modelReply());
    }
}

TEST_F(BareBroker, OneClientsFloodIsBoundedAndTheOthersAreServedInTurn) {
    const uint8_t kSilent = 0x37;
    simulator.Module(0).SetHandler(kSilent, [](sim::SimModule&, const sim::Packet&) {});
    Start(true, 0);
    RawClient flood(port), other(port);
    const int kFlood = 1000;
    for (int i = 0; i < kFlood; ++i)
        flood.Send({kAddress, 3, kSilent, 0x41, 0x20});
    // What the flood's queue cannot take is refused at once, each with an error for its client.
    int busy = 0;
    for (Bytes reply = flood.Receive(); !reply.empty(); reply = flood.Receive(2000))
        if (reply.size() == 6 && reply[4] == 0x80 && reply[5] == aErrBusy && ++busy == kFlood - 65) break;
    EXPECT_EQ(busy, kFlood - 65); // 64 queued and one with the device
    uint32_t refused = 0;
    ASSERT_EQ(aServer_GetCounts(server, &refused, nullptr, nullptr), aErrNone);
    EXPECT_EQ(refused, static_cast<uint32_t>(kFlood - 65));
    // Another client's request is the next one the device gets.
    auto silent = [&] {
        return simulator.Module(0).Count([](const sim::Packet& p) { return !p.data.empty() && p.data[0] == kSilent; });
    };
    size_t before = silent();
    other.Send(systemGet(8));
    EXPECT_EQ(other.Receive(), modelReply());
    EXPECT_LE(silent(), before + 1);
}

TEST_F(BareBroker, APeerAnnouncingAnOversizedFrameIsDisconnected) {
    Start(true, 0, true); // plain: the handshake is NULL's, and the frame is what is bounded
    // A ZeroMQ peer written by hand: greeting, READY as a DEALER, then a frame header of 512 MiB.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = loopback();
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    Bytes hello(64, 0);
    hello[0] = 0xFF;
    hello[9] = 0x7F;
    hello[10] = 3;
    memcpy(&hello[12], "NULL", 4);
    Bytes ready = {0x04, 0, 5, 'R', 'E', 'A', 'D', 'Y', 11};
    for (char c : std::string("Socket-Type"))
        ready.push_back(static_cast<uint8_t>(c));
    ready.insert(ready.end(), {0, 0, 0, 6, 'D', 'E', 'A', 'L', 'E', 'R'});
    ready[1] = static_cast<uint8_t>(ready.size() - 2);
    Bytes huge = {0x02, 0, 0, 0, 0, 0x20, 0, 0, 0}; // a long frame of 512 MiB
    for (const Bytes* part : {&hello, &ready, &huge})
        ASSERT_EQ(send(fd, part->data(), part->size(), MSG_NOSIGNAL), static_cast<ssize_t>(part->size()));
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The broker's greeting and READY come back, then the connection ends.
    uint8_t buffer[4096];
    ssize_t got = 0;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    EXPECT_EQ(got, 0) << "the broker kept the connection";
    close(fd);
    // Everyone else is still served.
    RawClient raw(port, Key::Plain);
    raw.Send(systemGet(8));
    EXPECT_EQ(raw.Receive(), modelReply());
}

TEST_F(BareBroker, EachClientGetsWhatItsKeyAllows) {
    Start(true, 0);
    RawClient stranger(port, Key::Unknown), old(port, Key::Plain), reader(port, Key::Reader), trusted(port);
    // Readers read; strangers and keyless clients get nothing at all.
    stranger.Send(systemGet(8));
    old.Send(systemGet(8));
    reader.Send(systemGet(8));
    EXPECT_EQ(reader.Receive(), modelReply());
    // What only trusted clients may do: refused for a reader, naming the right, never at the device.
    const std::vector<Bytes> writes = {
        {kAddress, 4, 3, 0x80 | 2, 0x20, 1},           // a system set
        {kAddress, 3, 3, 11, 0x20},                    // reset (a call)
        {kAddress, 3, cmdENTITYSTORE, 0x40 | 1, 0x20}, // a store slot, even to read it
        {kAddress, 2, cmdUPGRADE, 1},                  // the upgrade protocol
        {kAddress, 4, cmdFACTORY, 1, 0, 0},            // factory data
    };
    size_t before = simulator.Module(0).Received().size();
    for (const Bytes& write : writes) {
        SCOPED_TRACE(static_cast<int>(write[2]));
        reader.Send(write);
        Bytes refusal = reader.Receive(); // in the device's own error shape for the command
        ASSERT_GE(refusal.size(), 5u);
        EXPECT_EQ(refusal[2], write[2]);
        EXPECT_EQ(refusal.back(), aErrPermission);
    }
    EXPECT_EQ(aServer_GetDenied(server), writes.size());
    // A trusted client's set reaches the device.
    trusted.Send(writes[0]);
    EXPECT_FALSE(trusted.Receive().empty());
    EXPECT_EQ(simulator.Module(0).Received().size(), before + 1);
    EXPECT_TRUE(stranger.Receive(300).empty());
    EXPECT_TRUE(old.Receive(300).empty());
}

TEST_F(BareBroker, ADirectUserOfTheDeviceLinkIsServedInTurnWithTheClients) {
    Start(true, 0);
    RawClient raw(port);
    for (int i = 0; i < 20; ++i) {
        Bytes get = systemGet(8);
        aPacket* packet = aPacket_CreateWithData(kAddress, 3, get.data() + 2);
        ASSERT_EQ(aLink_PutPacket(link, packet), aErrNone);
        aPacket_Destroy(&packet);
        raw.Send(systemGet(9));
        aPacket* reply = aLink_AwaitPacket(link, 5000);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->dataSize, 4);
        EXPECT_EQ(reply->data[3], kModel);
        aPacket_Destroy(&reply);
        Bytes serial = raw.Receive();
        ASSERT_EQ(serial.size(), 9u);
        EXPECT_EQ(serial[3] & 0x3F, 9);
    }
}

TEST_F(BareBroker, TheDeviceLinkAnswersHeartbeatsWhileTheBrokerServes) {
    Start(true, 0);
    sim::SimModule& device = simulator.Module(0);
    for (uint8_t value : {0, 5}) {
        int answered = device.HeartbeatsAnswered();
        ASSERT_TRUE(device.SendHeartbeat(value));
        EXPECT_TRUE(WaitUntil([&] { return device.HeartbeatsAnswered() > answered; }));
    }
    EXPECT_EQ(device.HeartbeatsWrong(), 0);
}

TEST_F(BareBroker, RequestsNothingAnswersDoNotHoldTheOtherClients) {
    Start(true, 0);
    RawClient flood(port), other(port);
    // 64 requests for an address no module has: the first waits out its time, the rest are refused at once.
    for (int i = 0; i < 64; ++i)
        flood.Send({0x42, 3, 3, 0x48, 0x20});
    other.Send(systemGet(8));
    EXPECT_EQ(other.Receive(), modelReply());
    int notFound = 0;
    for (Bytes reply = flood.Receive(); !reply.empty() && notFound < 63; reply = flood.Receive(5000))
        notFound += reply.size() == 6 && reply[5] == aErrNotFound;
    EXPECT_EQ(notFound, 63);
    // A client that leaves with requests waiting takes them along: the next client is served now.
    const uint8_t kSilent = 0x37;
    simulator.Module(0).SetHandler(kSilent, [](sim::SimModule&, const sim::Packet&) {});
    auto silent = [&] {
        return simulator.Module(0).Count([&](const sim::Packet& p) { return !p.data.empty() && p.data[0] == kSilent; });
    };
    {
        RawClient leaving(port);
        for (int i = 0; i < 20; ++i)
            leaving.Send({kAddress, 3, kSilent, 0x41, 0x20});
        ASSERT_TRUE(WaitUntil([&] { return silent() == 1; }));
    }
    // Twice: were its queue still served, its next request would be the device's between the two.
    for (int i = 0; i < 2; ++i) {
        other.Send(systemGet(8));
        EXPECT_EQ(other.Receive(), modelReply());
    }
    EXPECT_EQ(silent(), 1u);
}

// After a client leaves, the others are asked whether they are still there
// (so that a client that left takes its queue along), but not before each
// of their requests: every asking is a frame and a wake on both ends.
TEST_F(BareBroker, AfterAClientLeavesTheOthersAreAskedWhetherTheyAreThereNowAndThen) {
    Start(true, 0);
    RawClient staying(port);
    {
        RawClient leaving(port);
        leaving.Send(systemGet(8));
        EXPECT_EQ(leaving.Receive(), modelReply());
    }
    // Once the broker has noticed the departure it asks; then requests go on.
    for (int i = 0; i < 500 && staying.asked == 0; ++i) {
        staying.Send(systemGet(8));
        EXPECT_EQ(staying.Receive(), modelReply());
    }
    ASSERT_GT(staying.asked, 0u);
    size_t before = staying.asked;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        staying.Send(systemGet(8));
        EXPECT_EQ(staying.Receive(), modelReply());
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(staying.asked - before, static_cast<size_t>(ms / 100 + 1)) << "in " << ms << " ms";
}

TEST_F(BareBroker, ThePortAskedForIsTheOneBound) {
    // A port that is free now: bind it, let it go (at once: a plain socket), ask the broker for it.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = loopback();
    socklen_t size = sizeof any;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&any), &size), 0);
    close(probe);
    int free = ntohs(any.sin_port);
    server = aServer_Create(link, 0, true);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_SetPort(server, static_cast<uint16_t>(free)), aErrNone);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
    EXPECT_EQ(port, free);
    EXPECT_EQ(aServer_SetPort(server, 1), aErrParam); // too late once started
}

TEST_F(BareBroker, ABrokerAnnouncesItsOwnInterfaceWhileADiscoveryRunsOnAnother) {
    // A second address on the namespace's interface, where discoveries run meanwhile.
    ASSERT_EQ(system("ip addr add 198.51.100.2/24 dev sim0 2>/dev/null || ip addr show dev sim0 | grep -q "
                     "198.51.100.2"),
              0);
    in_addr face, other;
    inet_pton(AF_INET, kInterface, &face);
    inet_pton(AF_INET, "198.51.100.2", &other);
    std::atomic<bool> done{false};
    std::thread discovering([&] {
        while (!done)
            found(other.s_addr);
    });
    for (int i = 0; i < 2; ++i) {
        Start(false, face.s_addr);
        aServer_SetModuleAddress(server, kAddress);
        aServer_SetModel(server, kModel);
        std::vector<linkSpec> specs = found(face.s_addr);
        ASSERT_EQ(specs.size(), 1u);
        EXPECT_EQ(specs[0].t.ip.ipAddress, face.s_addr) << "run " << i;
        aServer_Destroy(&server);
    }
    done = true;
    discovering.join();
}

// Answers multicast discovery requests on the first request port with the
// datagrams given, as a broker (or something posing as one) would.
class FakeAnswerer {
  public:
    explicit FakeAnswerer(std::vector<Bytes> answers) : m_answers(std::move(answers)) {
        in_addr group;
        inet_pton(AF_INET, aETHER_GROUP, &group);
        m_receiver = aMulticast_Create(0, group.s_addr, aETHER_REQUEST_PORT, 0);
        m_sender = aMulticast_Create(0, group.s_addr, aETHER_REPLY_PORT, 1);
        m_thread = std::thread([this] {
            uint8_t request[16];
            for (int i = 0; i < 100 && !m_stop; ++i) {
                if (aMulticast_Receive(m_receiver, request, sizeof request) != 4) continue;
                ++m_requests;
                for (const Bytes& answer : m_answers)
                    aMulticast_Send(m_sender, answer.data(), answer.size());
            }
        });
    }
    ~FakeAnswerer() {
        m_stop = true;
        m_thread.join();
        aMulticast_Destroy(&m_receiver);
        aMulticast_Destroy(&m_sender);
    }
    bool Ready() const { return m_receiver && m_sender; }
    int Requests() const { return m_requests; }

  private:
    std::vector<Bytes> m_answers;
    aMulticast* m_receiver = nullptr;
    aMulticast* m_sender = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

// This user's own broker key, as its brokers announce it.
Bytes ownBrokerKey() {
    std::string reason;
    zcert_t* cert = aNetworkKeys_Certificate("broker", &reason);
    Bytes key(zcert_public_key(cert), zcert_public_key(cert) + 32);
    zcert_destroy(&cert);
    return key;
}

Bytes specBytes(uint32_t address, uint32_t serial, size_t size = sizeof(linkSpec), Bytes key = ownBrokerKey(),
                uint32_t port = 5555) {
    linkSpec spec{};
    spec.type = AETHER_USB;
    spec.serialNumber = serial;
    spec.model = kModel;
    spec.t.ip.ipAddress = address;
    spec.t.ip.ipPort = port;
    memcpy(spec.t.ip.brokerKey, key.data(), std::min<size_t>(key.size(), 32));
    Bytes bytes(reinterpret_cast<uint8_t*>(&spec), reinterpret_cast<uint8_t*>(&spec) + sizeof spec);
    bytes.resize(size, 0x41);
    return bytes;
}

TEST(MulticastDiscovery, RepliesAreCheckedAndReportedOnce) {
    in_addr other;
    inet_pton(AF_INET, "198.51.100.7", &other);
    Bytes noTerminator = specBytes(loopback(), 3);
    Bytes stranger(32), pinned(32);
    for (uint8_t i = 0; i < 32; ++i) {
        stranger[i] = static_cast<uint8_t>(i * 7 + 1);
        pinned[i] = static_cast<uint8_t>(i * 5 + 3);
    }
    ASSERT_TRUE(aNetworkKeys_PinBroker(8, pinned.data()));
    std::vector<Bytes> flood(100, specBytes(loopback(), 11, 127));
    flood.push_back(specBytes(loopback(), 10));
    std::memset(noTerminator.data() + offsetof(linkSpec, t.serial.portName), 'x', aLINKSPEC_PORTNAME_SIZE);
    Bytes key = ownBrokerKey(); // the broker's key shares those bytes: it stays a broker of this user's
    memcpy(noTerminator.data() + offsetof(linkSpec, t.ip.brokerKey), key.data(), key.size());
    struct Case {
        const char* name;
        std::vector<Bytes> answers;
        bool localOnly;
        std::vector<uint32_t> serials; // reported, in order
    } cases[] = {
        {"127 bytes", {specBytes(loopback(), 1, 127)}, true, {}},
        {"129 bytes", {specBytes(loopback(), 1, 129)}, true, {}},
        {"not a broker's type",
         {[&] {
             Bytes b = specBytes(loopback(), 1);
             b[0] = TCPIP;
             return b;
         }()},
         true,
         {}},
        {"another host, local only", {specBytes(other.s_addr, 2)}, true, {}},
        {"another host", {specBytes(other.s_addr, 2)}, false, {2}},
        {"the same twice", {specBytes(loopback(), 5), specBytes(loopback(), 5)}, true, {5}},
        {"a port name without its end", {noTerminator}, true, {3}},
        // Whose broker it is: this user's own, or one whose key is pinned for the module.
        {"a key nobody pinned, on this host", {specBytes(loopback(), 6, sizeof(linkSpec), stranger)}, true, {}},
        {"no key", {specBytes(loopback(), 6, sizeof(linkSpec), Bytes(32, 0))}, true, {}},
        {"a key nobody pinned, on another host", {specBytes(other.s_addr, 6, sizeof(linkSpec), stranger)}, false, {6}},
        {"the key pinned for the module", {specBytes(other.s_addr, 8, sizeof(linkSpec), pinned)}, false, {8}},
        {"another key than the one pinned", {specBytes(other.s_addr, 8, sizeof(linkSpec), stranger)}, false, {}},
        {"the answer behind a flood of datagrams that are none", flood, true, {10}},
        {"this user's broker behind a stranger's answering in its name",
         {specBytes(loopback(), 12, sizeof(linkSpec), stranger, 5557), specBytes(loopback(), 12)},
         true,
         {12}},
        {"a second announcement of a module from elsewhere",
         {specBytes(loopback(), 9), specBytes(loopback(), 9, sizeof(linkSpec), ownBrokerKey(), 5556)},
         true,
         {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAnswerer answerer(c.answers);
        ASSERT_TRUE(answerer.Ready());
        std::vector<linkSpec> specs;
        _findLinkSpecs_multicast(
            c.localOnly,
            [](const linkSpec* spec, bool* flag, void* ref) {
                static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
                *flag = true;
                return true;
            },
            &specs);
        std::vector<uint32_t> serials;
        for (const linkSpec& spec : specs) {
            serials.push_back(spec.serialNumber);
            EXPECT_EQ(spec.t.serial.portName[aLINKSPEC_PORTNAME_SIZE - 1], 0);
        }
        EXPECT_EQ(serials, c.serials);
    }
}

TEST(MulticastDiscovery, ThisHostOnlyTakesRepliesFromThisHostsOwnAddresses) {
    struct {
        const char* address;
        bool local;
    } cases[] = {{"127.0.0.1", true},      {"127.5.5.5", true},  {"198.51.100.1", true}, // the namespace's interface
                 {"198.51.100.77", false}, {"192.0.2.1", false}, {"0.0.0.0", false}};
    for (const auto& c : cases) {
        in_addr address;
        inet_pton(AF_INET, c.address, &address);
        EXPECT_EQ(aDiscovery_IsLocalSource(address.s_addr), c.local) << c.address;
    }
}

TEST(MulticastDiscovery, WithoutAServerNothingIsFound) {
    // Every request port is free: no request is sent and nothing waits for a
    // reply (which would cost a second per port, fifty in all).
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(_findLinkSpecs_multicast(
                  true,
                  [](const linkSpec*, bool* flag, void*) {
                      *flag = true;
                      return true;
                  },
                  nullptr),
              0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(Multicast, AReceiverPortIsNeverShared) {
    in_addr group;
    inet_pton(AF_INET, aETHER_GROUP, &group);
    aMulticast* first = aMulticast_Create(0, group.s_addr, 9899, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(aMulticast_Create(0, group.s_addr, 9899, 0), nullptr);
    EXPECT_EQ(aMulticast_Send(first, reinterpret_cast<const uint8_t*>("x"), 1), -3);
    aMulticast* sender = aMulticast_Create(0, group.s_addr, 9899, 1);
    ASSERT_NE(sender, nullptr);
    uint8_t buffer[8];
    EXPECT_EQ(aMulticast_Receive(sender, buffer, sizeof buffer), -3);
    EXPECT_EQ(aMulticast_Send(sender, reinterpret_cast<const uint8_t*>("ping"), 4), 4);
    EXPECT_EQ(aMulticast_Receive(first, buffer, sizeof buffer), 4);
    EXPECT_EQ(aMulticast_Send(nullptr, buffer, 1), -2);
    EXPECT_EQ(aMulticast_Destroy(&first), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&first), -2);
    aMulticast_Destroy(&sender);
}

TEST(BeaconInterface, OnlyAddressesTheEmptyTextAndTheWildcardAreTaken) {
    EXPECT_EQ(zBeaconInterface_setAndLock("eth0"), 0);
    EXPECT_EQ(zBeaconInterface_backupSetAndLock("198.51.100"), 0);
    for (const char* text : {"*", "198.51.100.1", ""}) {
        ASSERT_EQ(zBeaconInterface_setAndLock(text), 1);
        EXPECT_STREQ(zBeaconInterface_get(), text);
        // Held: another thread cannot take it until it is let go.
        std::atomic<bool> taken{false};
        std::thread other([&] {
            zBeaconInterface_getAndLock();
            taken = true;
            zBeaconInterface_unlock();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a chance to take it wrongly
        EXPECT_FALSE(taken);
        zBeaconInterface_unlock();
        other.join();
        EXPECT_TRUE(taken);
    }
    ASSERT_EQ(zBeaconInterface_setAndLock("198.51.100.1"), 1);
    zBeaconInterface_unlock();
    ASSERT_EQ(zBeaconInterface_backupSetAndLock("*"), 1);
    EXPECT_STREQ(zBeaconInterface_getBackup(), "198.51.100.1");
    zBeaconInterface_restoreAndUnlock();
    EXPECT_STREQ(zBeaconInterface_get(), "198.51.100.1");
    ASSERT_EQ(zBeaconInterface_setAndLock(""), 1);
    zBeaconInterface_unlock();
}

} // namespace
