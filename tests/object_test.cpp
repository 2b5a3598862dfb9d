// Module, Link and the entity classes against the simulator over TCP: the
// wire bytes of requests, replies and error replies, byte arrays, routing
// through a router module, capability queries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"
#include "Simulator.h"
#include "autoGen_I2CClass_CPP.h"
#include "autoGen_SystemClass_CPP.h"
#include "support/Wait.h"

using namespace Tavrin::Orvane;

namespace {

sim::ModuleDescription description(uint32_t serial, uint8_t address, uint8_t model = 4) {
    sim::ModuleDescription d;
    d.serial = serial;
    d.address = address;
    d.model = model;
    d.major = 2;
    d.minor = 10;
    d.patch = 4;
    d.build = 99528557;
    d.name = "Bench";
    return d;
}

linkSpec tcpSpec(uint32_t serial, uint16_t port) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = serial;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = port;
    return spec;
}

aEtherConfig direct() {
    aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    return config;
}

bool has(const sim::SimModule& device, const std::string& bytes) {
    return device.WaitFor([&](const sim::Packet& p) { return sim::Describe(p) == bytes; }, 2000);
}

class Objects : public ::testing::Test {
  protected:
    void SetUp() override {
        device = &simulator.Add(description(0x0012AB3F, 6));
        module.setConfig(direct());
        ASSERT_EQ(module.connectFromSpec(tcpSpec(0x0012AB3F, simulator.TcpPort(0))), aErrNone);
    }
    sim::Simulator simulator;
    sim::SimModule* device = nullptr;
    Module module{2, 0};
};

} // namespace

TEST_F(Objects, AutoNetworkingAdoptsTheReportedAddress) {
    EXPECT_EQ(module.getModuleAddress(), 6);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.connectFromSpec(tcpSpec(0x0012AB3F, simulator.TcpPort(0))), aErrBusy);
    EXPECT_EQ(module.getLink()->connect(), aErrConnection);
    Module fixed(2, false, 0);
    fixed.setConfig(direct());
    ASSERT_EQ(fixed.connectFromSpec(tcpSpec(0x0012AB3F, simulator.TcpPort(0))), aErrNone);
    EXPECT_EQ(fixed.getModuleAddress(), 2);
}

// This program does not link the network layer: a link that asks for a broker
// is refused as such, and a direct one to the same module still works.
TEST_F(Objects, NetworkingNeedsTheNetworkLayer) {
    EXPECT_FALSE(aLink_HasNetwork());
    Module networked(2, 0); // networking on, as a Module starts
    EXPECT_EQ(networked.connectFromSpec(tcpSpec(0x0012AB3F, simulator.TcpPort(0))), aErrMode);
    EXPECT_FALSE(networked.isConnected());
    EXPECT_EQ(aLink_CreateServer(1, nullptr, nullptr, true), 0u);
    linkSpec ether{};
    ether.type = AETHER;
    EXPECT_EQ(aLink_CreateFromSpec(&ether), 0u);
    EXPECT_TRUE(module.isConnected());
}

TEST_F(Objects, SystemValuesAndTheirWireBytes) {
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    ASSERT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 4);
    EXPECT_TRUE(has(*device, "06 03 03 48 20"));
    uint32_t serial = 0, version = 0, build = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x0012AB3Fu);
    EXPECT_EQ(system.getVersion(&version), aErrNone);
    EXPECT_EQ(version, 0x2A000004u); // 2.10.4, legacy packing
    EXPECT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 99528557u);
    uint32_t wide = 0;
    EXPECT_EQ(system.getUEI32(8, &wide), aErrNone); // a byte reply stored as 32 bits
    EXPECT_EQ(wide, 4u);

    ASSERT_EQ(system.routeToMe(1), aErrNone);
    EXPECT_TRUE(has(*device, "06 04 03 94 20 01"));
    EXPECT_TRUE(device->BusRouted());
    ASSERT_EQ(system.routeToMe(0), aErrNone);
    EXPECT_FALSE(device->BusRouted());

    // An option the device lacks: its error code, the value untouched.
    uint8_t led = 77;
    EXPECT_EQ(system.getLED(&led), aErrInvalidOption);
    EXPECT_EQ(led, 77);
    EXPECT_EQ(system.setLED(1), aErrInvalidOption);
}

TEST_F(Objects, ByteArraysBothWays) {
    SystemClass system;
    system.init(&module, 0);
    uint8_t name[64];
    size_t length = 0;
    ASSERT_EQ(system.getName(name, sizeof name, &length), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), "Bench");

    std::string longName(50, 'n');
    for (size_t i = 0; i < longName.size(); ++i)
        longName[i] = static_cast<char>('A' + i % 26);
    device->ClearReceived();
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(longName.data()), longName.size()), aErrNone);
    auto sent = device->Received();
    std::vector<uint8_t> sequences;
    for (const sim::Packet& p : sent)
        if (p.address == 6 && p.data.size() >= 4 && p.data[0] == 3 && p.data[1] == 0xA0)
            sequences.push_back(p.data.back());
    EXPECT_EQ(sequences, (std::vector<uint8_t>{0x80, 0x81, 0x02}));
    ASSERT_EQ(system.getName(name, sizeof name, &length), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), longName);
    // A buffer too small for what the device sends.
    EXPECT_EQ(system.getName(name, 10, &length), aErrMemory);
    EXPECT_EQ(system.getName(nullptr, 10, &length), aErrParam);
}

TEST_F(Objects, ErrorRepliesWithoutACodeAreNotSuccess) {
    // A device that answers option 50 with a 3-byte error reply.
    device->SetHandler(0x30, [](sim::SimModule& m, const sim::Packet& r) {
        m.Send({r.address, {0x30, uint8_t(r.data[1] & 0x3F), 0x80}});
    });
    EntityClass entity;
    entity.init(&module, 0x30, 0);
    uint8_t value = 5;
    EXPECT_EQ(entity.getUEI8(1, &value), aErrUnknown);
    EXPECT_EQ(value, 5);
    size_t length = 0;
    uint8_t buffer[8];
    EXPECT_EQ(entity.getUEIBytes(1, buffer, sizeof buffer, &length), aErrUnknown);
}

TEST_F(Objects, SendUEIValidatesBeforeSending) {
    Link* link = module.getLink();
    uei bad{};
    bad.module = 6;
    bad.command = 3;
    bad.type = static_cast<ueiType>(3);
    device->ClearReceived();
    EXPECT_EQ(link->sendUEI(bad), aErrParam);
    bad.type = ueiTypeVoid;
    bad.module = 7;
    EXPECT_EQ(link->sendUEI(bad), aErrPacket);
    uint8_t data[28] = {0};
    EXPECT_EQ(link->sendPacket(6, 0x50, 28, data), aErrParam);
    EXPECT_EQ(link->sendPacket(6, 0x50, 27, data), aErrNone);
    EXPECT_TRUE(device->WaitFor([](const sim::Packet& p) { return p.data.size() == 28; }, 2000));
    EXPECT_EQ(device->Count([](const sim::Packet& p) { return p.data.size() == 3 && p.data[0] == 3; }), 0u);
}

TEST_F(Objects, CapabilityQueriesAndEcho) {
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 99528557u);
    EXPECT_EQ(module.hasUEI(3, 8, 0, 0x40), aErrNone);
    EXPECT_EQ(module.hasUEI(3, 63, 0, 0x40), aErrInvalidOption);
    device->ClearReceived();
    EXPECT_EQ(module.hasUEI(3, 8, 0, 0xC0), aErrParam);
    EXPECT_EQ(module.hasUEI(3, 8, 0, 0x01), aErrParam);
    EXPECT_EQ(device->Count([](const sim::Packet& p) { return !p.data.empty() && p.data[0] == 0x49; }), 0u);
    uint8_t count = 9;
    EXPECT_EQ(module.classQuantity(3, &count), aErrNone);
    EXPECT_EQ(count, 1);
    const uint8_t hello[] = {'h', 'i', 0};
    EXPECT_EQ(module.debug(hello, sizeof hello), aErrNone);
}

TEST_F(Objects, ReceivePacketNeverWritesPastTheCallersBuffer) {
    device->SetHandler(0x51, [](sim::SimModule& m, const sim::Packet& r) {
        std::vector<uint8_t> reply(28, 0xAB);
        reply[0] = 0x51;
        m.Send({r.address, reply});
    });
    Link* link = module.getLink();
    ASSERT_EQ(link->sendPacket(6, 0x51, 0, nullptr), aErrNone);
    uint8_t buffer[8];
    uint8_t guard[8];
    memset(guard, 0x11, sizeof guard);
    const uint8_t match = 0x51;
    uint8_t length = 1;
    ASSERT_EQ(link->receivePacket(6, &match, &length, buffer, sizeof buffer), aErrNone);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(guard[0], 0x11);
}

// Each chunk of a byte-array read is waited for 1000 ms, however large the
// caller's buffer (4000 ms is only for acknowledging a large write).
TEST_F(Objects, ByteArrayReadsWaitOneSecondWhateverTheCapacity) {
    device->SetHandler(0x30, [](sim::SimModule&, const sim::Packet&) {}); // never answers
    EntityClass entity;
    entity.init(&module, 0x30, 0);
    for (size_t capacity : {100u, 1001u, 4000u}) {
        std::vector<uint8_t> buffer(capacity);
        size_t length = 0;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(entity.getUEIBytes(1, buffer.data(), buffer.size(), &length), aErrTimeout);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(900)) << capacity;
        EXPECT_LT(waited, std::chrono::milliseconds(3000)) << capacity;
    }
}

// Late error replies are all drained, not just the first.
TEST_F(Objects, DrainRemovesEveryLateErrorReply) {
    uint32_t build = 0;
    ASSERT_EQ(module.getBuild(&build), aErrNone); // the simulator has the connection
    for (int i = 0; i < 3; ++i)
        device->Send({6, {0x30, 1, 0x80, 5}});
    device->Send({6, {0x77}}); // after them on the same line
    Link* link = module.getLink();
    const uint8_t marker = 0x77;
    uint8_t length = 1, data[28];
    ASSERT_EQ(link->receivePacket(6, &marker, &length, data), aErrNone);
    EntityClass entity;
    entity.init(&module, 0x30, 0);
    EXPECT_EQ(entity.drainUEI(1), aErrNone);
    EXPECT_EQ(aLink_GetFirst(
                  link->getLinkId(),
                  [](const aPacket* p, void*) { return p->dataSize >= 2 && p->data[0] == 0x30 && p->data[1] == 1; },
                  nullptr),
              nullptr);
}

// A link that writes its packet log to a file is reset over and over: the
// writer is never left on a freed lock, and the log goes on after the resets.
TEST_F(Objects, PacketLogGoesOnAcrossResets) {
    std::string path = std::string(::testing::TempDir()) + "objects-packet-log-" + std::to_string(getpid()) + ".txt";
    unlink(path.c_str());
    Link* link = module.getLink();
    ASSERT_EQ(link->enablePacketLog(path.c_str()), aErrNone);
    SystemClass system;
    system.init(&module, 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(link->reset(), aErrNone);
    struct stat before {};
    stat(path.c_str(), &before);
    uint32_t build = 0;
    struct stat after {};
    EXPECT_TRUE(WaitUntil([&] {
        module.getBuild(&build);
        stat(path.c_str(), &after);
        return after.st_size > before.st_size;
    }));
    EXPECT_EQ(link->disablePacketLog(), aErrNone);
    unlink(path.c_str());
}

// A specifier's 100-byte port field need not end in a NUL: a routed connect
// reads only the field (AddressSanitizer sees any byte beyond it).
TEST_F(Objects, RoutedSerialConnectReadsOnlyThePortField) {
    linkSpec spec{};
    spec.type = SERIAL;
    spec.serialNumber = 0x5E71A1;
    spec.t.serial.baudRate = 115200;
    memset(spec.t.serial.portName, 'x', sizeof spec.t.serial.portName);
    Link routed(spec, "routed");
    EXPECT_EQ(routed.connectThroughLinkModule(*module.getLink()), aErrConnection);
}

TEST(ObjectsRouted, I2CProbeAndRoutedModules) {
    sim::Simulator simulator;
    simulator.Add(description(0xD272031D, 6, 15));
    simulator.AddRouted(0, description(0x2181F0EE, 10, 14));
    Module router(2, 0);
    router.setConfig(direct());
    ASSERT_EQ(router.connectFromSpec(tcpSpec(0xD272031D, simulator.TcpPort(0))), aErrNone);
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    ASSERT_EQ(routerSystem.routeToMe(1), aErrNone);
    I2CClass bus;
    bus.init(&router, 0);
    EXPECT_EQ(bus.setSpeed(4), aErrParam);
    EXPECT_EQ(bus.setSpeed(3), aErrNone);
    const uint8_t probe[2] = {0, 0};
    EXPECT_EQ(bus.write(10, 2, probe), aErrNone);
    EXPECT_EQ(bus.write(12, 2, probe), aErrNotFound); // status 0x83
    uint8_t big[24] = {0};
    EXPECT_EQ(bus.write(10, 24, big), aErrSize);
    uint8_t readBack[4] = {9, 9, 9, 9};
    EXPECT_EQ(bus.read(10, 2, readBack), aErrNone);
    EXPECT_EQ(readBack[1], 1);
    EXPECT_EQ(readBack[2], 9);

    Module routed(10, false, 0);
    routed.setConfig(direct());
    ASSERT_EQ(routed.connectThroughLinkModule(router), aErrNone);
    EXPECT_EQ(routed.getLink()->getLinkId(), router.getLink()->getLinkId());
    SystemClass system;
    system.init(&routed, 0);
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x2181F0EEu);
    uint8_t routerAddress = 0;
    EXPECT_EQ(system.getRouter(&routerAddress), aErrNone);
    EXPECT_EQ(routerAddress, 6);
    routed.disconnect();
    EXPECT_TRUE(router.isConnected()); // one use dropped, the router's remains
    EXPECT_EQ(routerSystem.routeToMe(0), aErrNone);
}

TEST(ObjectsNoLink, OperationsWithoutAConnection) {
    Module module(2, 0);
    EXPECT_EQ(module.connect(TCPIP, 0), aErrParam);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), kLinkStatusError);
    SystemClass system;
    uint8_t value;
    EXPECT_EQ(system.getModel(&value), aErrResource); // no module
    system.init(&module, 0);
    EXPECT_EQ(system.getModel(&value), aErrConnection);
    // A link to a broker needs networking on.
    linkSpec ether = tcpSpec(0x1, 1);
    ether.type = AETHER;
    ASSERT_EQ(module.setConfig(direct()), aErrNone);
    EXPECT_EQ(module.connectFromSpec(ether), aErrConfiguration);
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), aErrConnection);
}
