// Only what the maker signed reaches a device: "Updater -U" and "-G" end to
// end over TCP/IP against a simulated module and the reference update
// server, with images signed by the test maker key (trusted), by Debian's
// minisign, by a key nobody trusts, changed after signing, unsigned, or an
// old build stored under a newer build's name. A refused image is refused
// before the device receives any upgrade packet, and a refused download
// leaves the store as it was. Runs in a private network namespace
// (tools/run-in-netns.sh): finding a device over TCP/IP sends multicast.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "MinisignSigner.h"
#include "Simulator.h"
#include "support/ChildProcess.h"
#include "support/Repository.h"
#include "support/RunProcess.h"
#include "support/Signing.h"
#include "support/UpdateImages.h"
#include "support/Wait.h"

namespace {

const char* kInterface = "198.51.100.1";
const uint32_t kSerial = 0x0012AB3F;

size_t upgradeRequests(sim::SimModule& device) {
    size_t count = 0;
    for (const auto& entry : device.Upgrader().Requests())
        count += static_cast<size_t>(entry.second);
    return count;
}

bool hasMinisign() {
    return access("/usr/bin/minisign", X_OK) == 0;
}

class Signatures : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::ModuleDescription d;
        d.serial = kSerial;
        d.address = 6;
        d.model = 4;
        d.major = 2;
        d.minor = 10;
        d.patch = 4;
        d.build = 99528557;
        d.bindAddress = kInterface;
        d.upgrade.blockSize = 1024;
        device = &simulator.Add(d);
        simulator.EnableDiscovery(kInterface);
        std::string error;
        ASSERT_TRUE(deze::MinisignKeygen(files / "other.pub", files / "other.key", error)) << error;
    }
    ProcessResult updater(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        EXPECT_TRUE(WaitUntil([&] { return simulator.Present(0); }, 30000));
        args.insert(args.begin(), UPDATER_BIN);
        args.insert(args.end(), {"-i", store.path()});
        return RunProcess(args, env, 120);
    }
    std::string deviceFolder() { return store.path() + "/updater/0012AB3F"; }
    // A signed image whose copy has one byte changed after signing (its signature copied along).
    std::string tampered(const std::string& good) {
        std::string path = files / "tampered.deze";
        std::string bytes = ReadFileText(good);
        bytes[bytes.size() / 2] ^= 0x01;
        WriteFileText(path, bytes);
        WriteFileText(path + ".minisig", ReadFileText(good + ".minisig"));
        return path;
    }

    sim::Simulator simulator;
    sim::SimModule* device = nullptr;
    TempDir store, files;
};

} // namespace

TEST_F(Signatures, OnlyImagesSignedByATrustedKeyReachTheDevice) {
    ImageSpec spec;
    std::string good = WriteUpdateImage(files / "good.deze", spec);
    std::string unsignedImage = files / "unsigned.deze";
    WriteFileText(unsignedImage, ReadFileText(good));
    std::string foreign = files / "foreign.deze";
    WriteFileText(foreign, ReadFileText(good));
    ASSERT_TRUE(SignTestImage(foreign, "not the maker", files / "other.key"));
    std::string malformed = files / "malformed.deze";
    WriteFileText(malformed, ReadFileText(good));
    WriteFileText(malformed + ".minisig", "untrusted comment: x\nnot base64\ntrusted comment: x\nAAAA\n");
    std::string changed = tampered(good);
    // Signed, but others may write it: between a check and a second read it could become anything.
    std::string shared = files / "shared.deze";
    WriteFileText(shared, ReadFileText(good));
    WriteFileText(shared + ".minisig", ReadFileText(good + ".minisig"));
    ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
    struct Case {
        const char* name;
        std::string image;
        std::vector<std::string> extra;
        int status;
        const char* says; // in the error output (or, for a success, the output)
    } cases[] = {
        {"changed after signing", changed, {}, 1, "does not match it"},
        {"unsigned", unsignedImage, {}, 1, "has no signature"},
        {"signed by a key nobody trusts", foreign, {}, 1, "which this host does not trust"},
        {"a malformed signature", malformed, {}, 1, "is malformed"},
        {"changed, even with -UNSIGNED", changed, {"-UNSIGNED"}, 1, "does not match it"},
        {"signed, but writable by others", shared, {}, 1, "may be written by other users"},
        {"another key, trusted for the run", foreign, {"-TRUST", files / "other.pub"}, 0, "Update time: "},
        {"unsigned, with -UNSIGNED", unsignedImage, {"-UNSIGNED"}, 0, "is not signed; it is used because -UNSIGNED"},
        {"signed by the maker", good, {}, 0, "Update time: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = upgradeRequests(*device);
        std::vector<std::string> args = {"-U", "-d", "0012AB3F", "-f", c.image};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ProcessResult r = updater(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((c.status ? r.err : r.out).find(c.says), std::string::npos) << r.out << r.err;
        if (c.status) {
            EXPECT_EQ(upgradeRequests(*device), before) << "nothing may reach the device";
        } else {
            EXPECT_EQ(CompareFlash(device->Upgrader().Flash(), ExpectedFlash(MakeUpdateImage(spec), kSerial)), "");
        }
    }
}

// Debian's minisign signs, and its signature is what Updater checks; what the
// project's tooling signs, minisign verifies.
TEST_F(Signatures, MinisignAndTheProjectsToolingAgree) {
    if (!hasMinisign()) GTEST_SKIP() << "minisign is not installed";
    ImageSpec spec;
    std::string image = WriteUpdateImage(files / "image.deze", spec);
    ProcessResult v = RunProcess({"/usr/bin/minisign", "-V", "-p", TestPublicKey(), "-m", image});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    unlink((image + ".minisig").c_str());
    ProcessResult s =
        RunProcess({"/usr/bin/minisign", "-S", "-W", "-s", TestSecretKey(), "-m", image, "-t", "signed by minisign"});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    ProcessResult r = updater({"-X", "0x1", "-U", "-d", "0012AB3F", "-f", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("trusted comment: signed by minisign"), std::string::npos) << r.err;
}

// The store holds what it was asked to hold: an old signed build stored under
// a newer build's name is refused, a download whose signature fails or that
// has none leaves the store as it was, and a reply larger than any image
// commits nothing.
TEST_F(Signatures, TheStoreKeepsOnlyWhatItsSignaturesAndNamesVouchFor) {
    // An old build (signed) under a newer build's name.
    ImageSpec old;
    old.build = "99528556";
    std::string oldImage = WriteUpdateImage(files / "old.deze", old);
    ASSERT_EQ(mkdir((store.path() + "/updater").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(deviceFolder().c_str(), 0700), 0);
    WriteFileText(deviceFolder() + "/99528558.deze", ReadFileText(oldImage));
    WriteFileText(deviceFolder() + "/99528558.deze.minisig", ReadFileText(oldImage + ".minisig"));
    size_t before = upgradeRequests(*device);
    ProcessResult r = updater({"-U", "-d", "0012AB3F", "-b", "99528558"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("holds build 99528556, not build 99528558 that was asked for"), std::string::npos) << r.err;
    EXPECT_EQ(upgradeRequests(*device), before);

    // Downloads: a repository whose build 102 carries another file's signature, then none.
    TempDir repo;
    MakeRepository(repo.path(), 30000);
    std::string build102 = repo.path() + "/HubLite2x4/102.deze";
    WriteFileText(build102 + ".minisig", ReadFileText(repo.path() + "/HubLite2x4/101.deze.minisig"));
    UpdateServer server(repo.path());
    ASSERT_TRUE(server.Running()) << server.Log();
    auto stored = [&](const std::string& name) { return access((deviceFolder() + "/" + name).c_str(), F_OK) == 0; };
    r = updater({"-G", "-d", "0012AB3F", "-b", "102", "-u", server.URL()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("does not match"), std::string::npos) << r.err;
    EXPECT_FALSE(stored("102.deze"));
    EXPECT_FALSE(stored("102.deze.minisig"));
    unlink((build102 + ".minisig").c_str());
    r = updater({"-G", "-d", "0012AB3F", "-b", "102", "-u", server.URL()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the server has no signature for build 102"), std::string::npos) << r.err;
    EXPECT_FALSE(stored("102.deze"));
    // -UNSIGNED is for an image of one's own: what a server sends unsigned is refused all the
    // same, also when it is to be installed at once.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-G", "-UNSIGNED"}, std::vector<std::string>{"-G", "-U", "-UNSIGNED"}}) {
        args.insert(args.end(), {"-d", "0012AB3F", "-b", "102", "-u", server.URL()});
        size_t requests = upgradeRequests(*device);
        r = updater(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("the server has no signature for build 102; nothing was stored (-UNSIGNED admits only "
                             "an image of your own"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(stored("102.deze"));
        EXPECT_EQ(upgradeRequests(*device), requests);
    }
    // A signed build whose reply is larger than the bound: nothing committed, the latest download unchanged.
    std::string settingsBefore = ReadFileText(deviceFolder() + "/.settings");
    r = updater({"-G", "-d", "0012AB3F", "-b", "101", "-u", server.URL()}, {"UPDATER_TEST_MAX_IMAGE_BYTES=1000"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("is larger than any image (1000 bytes); nothing was stored"), std::string::npos) << r.err;
    EXPECT_FALSE(stored("101.deze"));
    EXPECT_FALSE(stored("101.deze.minisig"));
    EXPECT_EQ(ReadFileText(deviceFolder() + "/.settings"), settingsBefore);
    // Signed and whole, both files go in, and minisign verifies what the store holds.
    r = updater({"-G", "-d", "0012AB3F", "-b", "101", "-u", server.URL()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFileText(deviceFolder() + "/101.deze"), RepositoryImage(repo.path(), "101"));
    if (hasMinisign()) {
        ProcessResult v =
            RunProcess({"/usr/bin/minisign", "-V", "-p", TestPublicKey(), "-m", deviceFolder() + "/101.deze"});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
    struct stat info;
    ASSERT_EQ(stat((deviceFolder() + "/101.deze").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A store that others could plant in is refused; so is a lock that is a link.
TEST_F(Signatures, AStoreOthersCouldPlantInIsRefused) {
    std::string image = WriteUpdateImage(files / "image.deze", ImageSpec());
    // A symbolic link planted where the device's lock file goes.
    ASSERT_EQ(mkdir((store.path() + "/updater").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(deviceFolder().c_str(), 0700), 0);
    std::string target = files / "planted-target";
    ASSERT_EQ(symlink(target.c_str(), (deviceFolder() + "/.update.lock").c_str()), 0);
    size_t before = upgradeRequests(*device);
    ProcessResult r = updater({"-U", "-d", "0012AB3F", "-f", image});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Cannot open the update lock"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a symbolic link stands in its place"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("being updated by another process"), std::string::npos) << r.err;
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing is created through the link";
    EXPECT_EQ(upgradeRequests(*device), before);
    unlink((deviceFolder() + "/.update.lock").c_str());

    // A store writable by others, then one owned by another user.
    ASSERT_EQ(chmod((store.path() + "/updater").c_str(), 0777), 0);
    r = updater({"-U", "-d", "0012AB3F", "-f", image});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("is writable by others: refused"), std::string::npos) << r.err;
    ASSERT_EQ(chmod((store.path() + "/updater").c_str(), 0700), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown((store.path() + "/updater").c_str(), 65534, 65534), 0);
        r = updater({"-U", "-d", "0012AB3F", "-f", image});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("is owned by another user: refused"), std::string::npos) << r.err;
        ASSERT_EQ(chown((store.path() + "/updater").c_str(), 0, 0), 0);
    }
    EXPECT_EQ(upgradeRequests(*device), before);
}
