// TCP/IP discovery and "Updater -D" against simulated modules. Runs inside a
// private network namespace (tools/run-in-netns.sh): the requests go
// to a multicast group on the namespace's own interface, 198.51.100.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "Simulator.h"
#include "discover.h"
#include "support/RunProcess.h"
#include "support/Wait.h"

namespace {

// Every simulated module binds here, and discovery is enabled on the same address.
const char* kInterface = "198.51.100.1";
const std::string kHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name\n";

// The major version is fixed at 2, so minor 10 and patch 3 show as "2.10.3".
sim::ModuleDescription module(uint32_t serial, uint8_t address, uint8_t model, uint8_t minor, uint32_t patch,
                              uint32_t build, const std::string& name = "") {
    sim::ModuleDescription d;
    d.serial = serial;
    d.address = address;
    d.model = model;
    d.major = 2;
    d.minor = minor;
    d.patch = patch;
    d.build = build;
    d.name = name;
    d.bindAddress = kInterface;
    return d;
}

// Every run in the process shares one static store directory, passed after -i, with the binary
// path placed first.
ProcessResult updater(std::vector<std::string> args) {
    static TempDir store;
    args.insert(args.begin(), UPDATER_BIN);
    args.insert(args.end(), {"-i", store.path()});
    return RunProcess(args, {}, 60);
}

// Marks each reported link as found and counts it in the int that ref points to.
bool countAll(const linkSpec*, bool* found, void* ref) {
    *found = true;
    ++*static_cast<int*>(ref);
    return true;
}

} // namespace

TEST(Discovery, DeviceTableOverTcpip) {
    sim::Simulator simulator;
    simulator.Add(module(0x0012AB3F, 6, 4, 10, 3, 99528556, "ignored"));
    simulator.Add(module(0x40F5849A, 8, 5, 10, 4, 99528557,
                         "Bench\x01"
                         "A"));
    sim::ModuleDescription refusing = module(0x22223333, 10, 13, 11, 0, 1);
    refusing.refuseConnections = true;
    simulator.Add(refusing);
    simulator.EnableDiscovery(kInterface);

    ProcessResult r = updater({"-D", "-t", "TCPIP"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        r.out,
        kVersion + "Searching for Orvane devices\n" + "Discovered Devices: (TCPIP)\n" + kHeader +
            "    0012AB3F  06       06      HubLite2x4     2.10.3 (  99528556)        [198.51.100.1]     \n"
            "    40F5849A  08       08      HubPro3c       2.10.4 (  99528557)        [198.51.100.1]     Bench?A\n"
            "    22223333  0A       0A      SwitchPro3p    0.0.0 (         0)        [198.51.100.1]     \n");
    // Every module was disconnected again.
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(simulator.Module(i).RouteState(), 0) << i;
}

// Two modules sit behind the router. They are listed by module address, 04 before 0A, although
// added in the other order, and the Router column shows the router's own address 06. The last
// router has nothing behind it.
TEST(Discovery, RouterNetwork) {
    sim::Simulator simulator;
    sim::SimModule& router = simulator.Add(module(0xD272031D, 6, 15, 11, 0, 99528558));
    simulator.AddRouted(0, module(0x2181F0EE, 10, 14, 10, 4, 99528557, "not read"));
    simulator.AddRouted(0, module(0x2181F0AA, 4, 18, 10, 3, 99528556));
    simulator.Add(module(0xE0E0E0E0, 6, 15, 11, 0, 1));
    simulator.EnableDiscovery(kInterface);

    ProcessResult r = updater({"-D", "-r", "D272031D", "-t", "TCPIP"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              kVersion + "Searching for Orvane Network devices connected to D272031D\n" +
                  "Discovered Devices: (TCPIP)\n" + kHeader +
                  "    2181F0AA  04       06      ControlM2      2.10.3 (  99528556)        [198.51.100.1]     \n"
                  "    2181F0EE  0A       06      ControlM1      2.10.4 (  99528557)        [198.51.100.1]     \n");
    // The bus was routed for the search and released after it; the router's own address was never probed.
    EXPECT_TRUE(router.WaitFor([](const sim::Packet& p) { return sim::Describe(p) == "06 04 03 94 20 01"; }, 100));
    EXPECT_TRUE(router.WaitFor([](const sim::Packet& p) { return sim::Describe(p) == "06 04 03 94 20 00"; }, 100));
    EXPECT_FALSE(router.BusRouted());
    // Of the 125 probes (first byte 8) the router saw, none targets address 6, its own.
    EXPECT_EQ(router.Count([](const sim::Packet& p) { return p.data.size() >= 3 && p.data[0] == 8 && p.data[2] == 6; }),
              0u);
    EXPECT_EQ(router.Count([](const sim::Packet& p) { return p.data.size() >= 3 && p.data[0] == 8; }), 125u);

    // Without -t the router's transport is found first; the header says Unknown.
    r = updater({"-X", "0x100", "-D", "-r", "D272031D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Discovered Devices: (Unknown)\n" + kHeader), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("NETWORK: Found device [D272031D] via link type [2]\n"), std::string::npos) << r.err;

    r = updater({"-D", "-r", "E0E0E0E0", "-t", "TCPIP"});
    EXPECT_EQ(r.out, kVersion + "Searching for Orvane Network devices connected to E0E0E0E0\n" +
                         "Discovered Devices: (TCPIP)\n    No devices found.\n");
    // An unknown router serial also ends in "No devices found".
    r = updater({"-D", "-r", "0BADF00D", "-t", "TCPIP"});
    EXPECT_NE(r.out.find("    No devices found.\n"), std::string::npos);
}

TEST(Discovery, RepliesAreCheckedAndTheWindowIsBounded) {
    // A host that answers every 300 ms, with a datagram of the wrong size in between.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::atomic<bool> running{true};
    std::thread chatty([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(aDISCOVERY_REPLY_PORT);
        inet_pton(AF_INET, kInterface, &to.sin_addr);
        // A well-formed 16-byte reply. The 17-byte datagram sent after it has the wrong size and
        // must not be counted.
        uint8_t reply[16] = {0, 6, 0x10, 0x27, 0x3F, 0xAB, 0x12, 0x00};
        uint8_t odd[17] = {0};
        while (running) {
            sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            sendto(fd, odd, sizeof odd, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    int count = 0;
    auto start = std::chrono::steady_clock::now();
    // Only the 16-byte replies are counted. At one every 300 ms over a window of roughly 5 s, that
    // is about 16, and the test asks for at least 10. The window must end between 4.5 and 6 s even
    // though replies keep arriving.
    uint8_t counted = aDiscovery_EnumerateModules(TCPIP, countAll, &count, aDISCOVERY_LOOPBACK);
    auto took = std::chrono::steady_clock::now() - start;
    // The flag is cleared only after enumeration returns, so the thread stops within one 300 ms
    // sleep.
    running = false;
    chatty.join();
    close(fd);
    EXPECT_GE(counted, 10);
    EXPECT_EQ(counted, count);
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    EXPECT_GE(took, std::chrono::milliseconds(4500));
}

// The namespace's own interface is listed, loopback is not.
TEST(Discovery, InterfaceList) {
    uint32_t addresses[8];
    size_t n = aDiscovery_GetIPv4Interfaces(addresses, 8);
    bool ours = false, loopback = false;
    for (size_t i = 0; i < n; ++i) {
        ours = ours || addresses[i] == htonl(0xC6336401);
        loopback = loopback || addresses[i] == htonl(INADDR_LOOPBACK);
    }
    EXPECT_TRUE(ours);
    EXPECT_FALSE(loopback);
}
