// orvane-share against the simulator, with the library's example as a second
// program: one module served by one process and used by two others at once.
// Runs inside a private network namespace (tools/run-in-netns.sh): the broker
// answers multicast discovery on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "aLink.h"
#include "aUEI.h"

#include "support/ChildProcess.h"
#include "support/KeyHome.h"
#include "support/RunProcess.h"

namespace {

// The programs started here make and find their keys in the test's key home.
const std::string& s_keyHome = TestKeyHome();

TEST(SharingE2E, TwoProgramsUseOneModuleThroughTheSharingProgram) {
    TempDir dir;
    ChildProcess sim({ORVANE_SIM_BIN, "--module", "serial=0012AB3F,model=4,address=6,stream=3:12:0:3:50"},
                     dir / "sim.log");
    std::string line = sim.WaitForLine("module 0012AB3F");
    ASSERT_FALSE(line.empty()) << sim.Log();
    std::string port = line.substr(line.rfind(' ') + 1);
    ChildProcess share({ORVANE_SHARE_BIN, "--tcp", "127.0.0.1:" + port}, dir / "share.log");
    line = share.WaitForLine("Serving module 0012AB3F");
    ASSERT_FALSE(line.empty()) << share.Log();
    EXPECT_NE(line.find("on tcp://127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find("(this host only, CURVE)"), std::string::npos) << line;

    // A streaming program and a listing one at the same time.
    ChildProcess live({LIVE_VALUES_BIN, "--shared", "0012AB3F", "--seconds", "2", "--option", "12"}, dir / "live.log");
    ProcessResult find = RunProcess({ORVANE_SHARE_BIN, "--find"});
    EXPECT_EQ(find.status, 0) << find.out << find.err;
    EXPECT_NE(find.out.find("Module 0012AB3F (model 4, address 6) served on tcp://127.0.0.1:"), std::string::npos)
        << find.out;
    EXPECT_NE(find.out.find("serial number  0012AB3F"), std::string::npos) << find.out;
    EXPECT_NE(find.out.find("firmware       2.10.0"), std::string::npos) << find.out;
    line = live.WaitForLine("samples,", 30000);
    ASSERT_FALSE(line.empty()) << live.Log();
    EXPECT_NE(live.Log().find("option 12"), std::string::npos) << live.Log();
    EXPECT_NE(line.find(" 0 dropped"), std::string::npos) << line;

    // Ctrl+C ends a program that leaves SIGINT to its default while it uses the broker.
    ChildProcess waiting({LIVE_VALUES_BIN, "--shared", "0012AB3F", "--seconds", "600"}, dir / "waiting.log");
    ASSERT_FALSE(waiting.WaitForLine("Connected to the module").empty()) << waiting.Log();
    EXPECT_EQ(waiting.Interrupt(), -2) << waiting.Log();

    // Another user, who pinned the broker's key but is not on its allow-list,
    // is told so at once, with the command that admits it; once that is run,
    // it is served.
    ProcessResult keys = RunProcess({ORVANE_SHARE_BIN, "--show-keys"});
    size_t at = keys.out.find("Broker public key");
    ASSERT_NE(at, std::string::npos) << keys.out;
    std::string brokerKey = keys.out.substr(at, keys.out.find('\n', at) - at);
    brokerKey = brokerKey.substr(brokerKey.rfind(' ') + 1);
    std::string other = dir / "other-user";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    WriteFileText(other + "/known_brokers", "0012AB3F " + brokerKey + "\n");
    std::vector<std::string> otherEnv = {"ORVANE2_KEYS=" + other};
    ProcessResult refused = RunProcess({LIVE_VALUES_BIN, "--shared", "0012AB3F", "--seconds", "1"}, otherEnv);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.err.rfind("The broker at 127.0.0.1:", 0), 0u) << refused.err;
    const std::string hint = "did not admit this client: its key is not on the broker's allow-list. "
                             "Its owner may admit it with: orvane-share --allow-reader '";
    at = refused.err.find(hint);
    ASSERT_NE(at, std::string::npos) << refused.err;
    std::string clientKey = refused.err.substr(at + hint.size(), 40);
    EXPECT_EQ(refused.err.substr(at + hint.size() + 40, 2), "'\n") << refused.err;
    ProcessResult admit = RunProcess({ORVANE_SHARE_BIN, "--allow-reader", clientKey});
    EXPECT_EQ(admit.status, 0) << admit.out << admit.err;
    ProcessResult served = RunProcess({LIVE_VALUES_BIN, "--shared", "0012AB3F", "--seconds", "1"}, otherEnv);
    EXPECT_EQ(served.status, 0) << served.out << served.err;
    EXPECT_NE(served.out.find("Connected to the module"), std::string::npos) << served.out << served.err;

    // Ctrl+C ends the sharing program, cleanly.
    EXPECT_EQ(share.Interrupt(), 0) << share.Log();
    EXPECT_NE(share.Log().find("Stopped serving module 0012AB3F"), std::string::npos) << share.Log();
    ProcessResult none = RunProcess({ORVANE_SHARE_BIN, "--find"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "No shared modules found\n");
}

TEST(SharingE2E, ThePortAskedForIsTheOneServed) {
    TempDir dir;
    ChildProcess sim({ORVANE_SIM_BIN, "--module", "serial=0012AB3F,model=4,address=6"}, dir / "sim.log");
    std::string line = sim.WaitForLine("module 0012AB3F");
    ASSERT_FALSE(line.empty()) << sim.Log();
    std::string port = line.substr(line.rfind(' ') + 1);
    ChildProcess share({ORVANE_SHARE_BIN, "--tcp", "127.0.0.1:" + port, "--port", "49999"}, dir / "share.log");
    line = share.WaitForLine("Serving module 0012AB3F");
    ASSERT_FALSE(line.empty()) << share.Log();
    EXPECT_NE(line.find("on tcp://127.0.0.1:49999 "), std::string::npos) << line;
    ProcessResult find = RunProcess({ORVANE_SHARE_BIN, "--find"});
    EXPECT_NE(find.out.find("served on tcp://127.0.0.1:49999"), std::string::npos) << find.out;
    EXPECT_EQ(share.Interrupt(), 0) << share.Log();
}

// A client reaches the module it asked for or fails: when another sharing
// program takes over the port, the client's socket reconnects to it by
// itself, and must not talk to that program's module.
TEST(SharingE2E, AClientReachesTheModuleItAskedForOrFails) {
    TempDir dir;
    ChildProcess sim({ORVANE_SIM_BIN, "--module", "serial=0012AB3F,model=4,address=6", "--module",
                      "serial=0BADF00D,model=4,address=6"},
                     dir / "sim.log");
    std::string first = sim.WaitForLine("module 0012AB3F"), second = sim.WaitForLine("module 0BADF00D");
    ASSERT_FALSE(first.empty() || second.empty()) << sim.Log();
    std::string firstPort = first.substr(first.rfind(' ') + 1), secondPort = second.substr(second.rfind(' ') + 1);
    std::unique_ptr<ChildProcess> share(
        new ChildProcess({ORVANE_SHARE_BIN, "--tcp", "127.0.0.1:" + firstPort, "--port", "49998"}, dir / "share1.log"));
    ASSERT_FALSE(share->WaitForLine("Serving module 0012AB3F").empty()) << share->Log();
    aLinkId client = aLink_CreateClientFor(htonl(INADDR_LOOPBACK), 49998, 0x0012AB3F);
    ASSERT_NE(client, 0u);
    auto ask = [&]() {
        const uint8_t get[3] = {cmdSYSTEM, 0x49, 0x20};
        aPacket* packet = aPacket_CreateWithData(6, sizeof get, get);
        aLink_PutPacket(client, packet);
        aPacket_Destroy(&packet);
        aPacket* reply = aLink_AwaitPacket(client, 3000);
        uint32_t serial = reply && reply->dataSize == 7 ? aUEI_RetrieveInt(reply->data + 3) : 0;
        aPacket_Destroy(&reply);
        return serial;
    };
    EXPECT_EQ(ask(), 0x0012AB3Fu);
    EXPECT_EQ(share->Interrupt(), 0) << share->Log();
    share.reset(new ChildProcess({ORVANE_SHARE_BIN, "--tcp", "127.0.0.1:" + secondPort, "--port", "49998"},
                                 dir / "share2.log"));
    ASSERT_FALSE(share->WaitForLine("Serving module 0BADF00D").empty()) << share->Log();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ask(), 0u) << "answered by the other module";
    EXPECT_NE(aLink_GetStatus(client), kLinkStatusRunning);
    aLink_Destroy(&client);
}

// A broker serving the same module under a key this user never trusted is
// not taken for it, and a user of another key home finds no broker of this
// one's (nor would the broker admit it).
TEST(SharingE2E, OnlyBrokersWhoseKeysAreTrustedAreFound) {
    TempDir dir;
    ChildProcess real({ORVANE_SIM_BIN, "--module", "serial=0012AB3F,model=4,address=6"}, dir / "real.log"),
        fake({ORVANE_SIM_BIN, "--module", "serial=0012AB3F,model=4,address=6"}, dir / "fake.log");
    std::string a = real.WaitForLine("module 0012AB3F"), b = fake.WaitForLine("module 0012AB3F");
    ASSERT_FALSE(a.empty() || b.empty()) << real.Log() << fake.Log();
    // The rogue first: it answers discovery before the real one.
    ChildProcess rogue({ORVANE_SHARE_BIN, "--tcp", "127.0.0.1:" + b.substr(b.rfind(' ') + 1), "--port", "49996",
                        "--keys", dir / "rogue"},
                       dir / "rogue.log");
    ASSERT_FALSE(rogue.WaitForLine("Serving module 0012AB3F").empty()) << rogue.Log();
    ChildProcess share({ORVANE_SHARE_BIN, "--tcp", "127.0.0.1:" + a.substr(a.rfind(' ') + 1), "--port", "49997"},
                       dir / "share.log");
    ASSERT_FALSE(share.WaitForLine("Serving module 0012AB3F").empty()) << share.Log();
    ProcessResult find = RunProcess({ORVANE_SHARE_BIN, "--find"});
    EXPECT_EQ(find.status, 0) << find.out << find.err;
    EXPECT_NE(find.out.find("served on tcp://127.0.0.1:49997"), std::string::npos) << find.out;
    EXPECT_EQ(find.out.find("49996"), std::string::npos) << find.out;
    ProcessResult stranger = RunProcess({ORVANE_SHARE_BIN, "--find", "--keys", dir / "stranger"});
    EXPECT_EQ(stranger.status, 1) << stranger.out << stranger.err;
    EXPECT_EQ(stranger.out, "No shared modules found\n");
    EXPECT_EQ(share.Interrupt(), 0) << share.Log();
    EXPECT_EQ(rogue.Interrupt(), 0) << rogue.Log();
}

TEST(SharingE2E, BadArgumentsGiveTheUsage) {
    for (auto args : std::vector<std::vector<std::string>>{{},
                                                           {"--tcp", "nowhere"},
                                                           {"--usb", "XYZ"},
                                                           {"--find", "--usb", "1"},
                                                           {"--usb", "1", "--port", "70000"},
                                                           {"--usb", "1", "--interface", "eth0"}}) {
        args.insert(args.begin(), ORVANE_SHARE_BIN);
        ProcessResult r = RunProcess(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: orvane-share"), std::string::npos) << r.err;
    }
}

} // namespace
