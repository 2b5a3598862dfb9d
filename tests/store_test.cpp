// The firmware store: device directories, searches, listings, writes and reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "AtomicWrite.h"
#include "DezeImage.h"
#include "Log.h"
#include "UpdaterStore.h"
#include "aDirectory.h"
#include "path.h"
#include "support/RunProcess.h"

namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<uint8_t> image(const std::string& build, const std::string& version) {
    deze::Image i;
    i.blocks = {deze::InfoBlock(build, version, "0012AB3F", "HubLite2x4"),
                deze::AddressedBlock(deze::Firmware, 0, deze::CodeLike(1, 2000))};
    return deze::Compose(i);
}

} // namespace

TEST(Store, BuildPathAlwaysInsertsTheSeparator) {
    EXPECT_EQ(BuildPath("a/", "b", nullptr), "a//b");
    EXPECT_EQ(BuildPath("a", nullptr), "a");
    EXPECT_EQ(BuildPath("root", "0012AB3F", ".settings", nullptr), "root/0012AB3F/.settings");
}

TEST(Store, RootIsEnsuredOrRefused) {
    TempDir dir;
    UpdaterStore store((dir / "deep/updater").c_str());
    EXPECT_TRUE(isDirectory(dir / "deep/updater"));
    EXPECT_STREQ(store.BasePath(), (dir / "deep/updater").c_str());
    WriteFileText(dir / "file", "x");
    try {
        UpdaterStore bad((dir / "file").c_str());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "UpdaterStore: " + (dir / "file") + " exists and is a file");
    }
    EXPECT_THROW(UpdaterStore((dir / "file/sub").c_str()), std::runtime_error);
}

TEST(Store, AddAndFindDevice) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem added = store.AddDevice(0x0012AB3F);
    EXPECT_TRUE(isDirectory(dir / "0012AB3F"));
    std::string settings = ReadFileText(dir / "0012AB3F/.settings");
    EXPECT_EQ(settings.substr(0, 13), "CREATED_TIME=");
    EXPECT_NE(settings.find("\nUPDATED_TIME="), std::string::npos);
    EXPECT_EQ(added.Base(), dir.path());
    EXPECT_EQ(added.Name(), "0012AB3F");
    EXPECT_EQ(added.Kind(), STORE_ITEM_DIRECTORY);

    UpdaterStoreItem found;
    EXPECT_TRUE(store.FindDevice(0x0012AB3F, found));
    EXPECT_EQ(found.Base(), dir.path());
    EXPECT_EQ(found.Name(), "0012AB3F");
    EXPECT_EQ(found.Kind(), STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(found.IsValid());

    UpdaterStoreItem untouched;
    EXPECT_FALSE(store.FindDevice(0x40F5849A, untouched));
    EXPECT_FALSE(untouched.IsValid());
    EXPECT_EQ(untouched.Kind(), STORE_ITEM_NONE);
}

TEST(Store, SearchMatchesTheEntryNameOnly) {
    // A root whose path holds the serial text, and stray files that contain it.
    TempDir dir;
    std::string root = dir / "0012AB3F-root";
    UpdaterStore store(root.c_str());
    WriteFileText(root + "/0012AB3F.bak", "x");
    WriteFileText(root + "/X0012AB3F", "x");
    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(0x0012AB3F, item));
    store.AddDevice(0x0012AB3F);
    EXPECT_TRUE(store.FindDevice(0x0012AB3F, item));
    EXPECT_EQ(item.Name(), "0012AB3F");
    EXPECT_EQ(item.Kind(), STORE_ITEM_DIRECTORY);
}

TEST(Store, LocalBuildsListEveryEntryButHiddenOnes) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x0012AB3F);
    ASSERT_EQ(device.WriteFile("100.deze", reinterpret_cast<const uint8_t*>("a"), 1), aErrNone);
    ASSERT_EQ(device.WriteFile("101.deze", reinterpret_cast<const uint8_t*>("b"), 1), aErrNone);
    ASSERT_EQ(aDirectory_Ensure((dir / "0012AB3F/sub").c_str(), 0755), aErrNone);
    WriteFileText(dir / "0012AB3F/.hidden", "x");

    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0x0012AB3F, items));
    std::vector<std::string> names;
    for (const UpdaterStoreItem& item : items) {
        names.push_back(item.Name() + (item.Kind() == STORE_ITEM_DIRECTORY ? "/" : ""));
        EXPECT_EQ(item.Base(), dir / "0012AB3F");
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"100.deze", "101.deze", "sub/"}));
    // Listing a file's "settings" creates nothing inside the store.
    struct stat st;
    EXPECT_NE(stat((dir / "0012AB3F/100.deze/.settings").c_str(), &st), 0);

    std::vector<UpdaterStoreItem> none;
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, none));
    EXPECT_TRUE(none.empty());
}

TEST(Store, WriteFileIsAllOrNothing) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x0012AB3F);
    std::vector<uint8_t> first = image("100", "1.0.0");
    ASSERT_EQ(device.WriteFile("100.deze", first.data(), first.size()), aErrNone);
    EXPECT_EQ(ReadFileText(dir / "0012AB3F/100.deze"), std::string(first.begin(), first.end()));
    EXPECT_EQ(device.WriteFile("x.deze", nullptr, 4), aErrNotFound);
    EXPECT_EQ(UpdaterStoreItem().WriteFile("x.deze", first.data(), 1), aErrNotFound);

    std::vector<uint8_t> second = image("100", "1.0.1");
    SetAtomicCommitHook([](const char*) { return false; });
    EXPECT_NE(device.WriteFile("100.deze", second.data(), second.size()), aErrNone);
    SetAtomicCommitHook(nullptr);
    EXPECT_EQ(ReadFileText(dir / "0012AB3F/100.deze"), std::string(first.begin(), first.end()));

    // A directory that cannot take the file.
    UpdaterStoreItem gone(dir.path().c_str(), "missing", STORE_ITEM_DIRECTORY);
    EXPECT_EQ(gone.WriteFile("1.deze", first.data(), first.size()), aErrNotFound);
}

TEST(Store, ReadDezeFile) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x0012AB3F);
    std::vector<uint8_t> bytes = image("100", "1.2.3");
    device.WriteFile("100.deze", bytes.data(), bytes.size());
    DezeFile file = device.ReadDezeFile("100.deze");
    EXPECT_EQ(file.GetVersion(), "1.2.3");
    EXPECT_TRUE(device.FileExists("100.deze"));
    EXPECT_FALSE(device.FileExists("100.dez"));

    WriteFileText(dir / "0012AB3F/bad.deze", "DEZE\x01\x01xxxx");
    try {
        device.ReadDezeFile("bad.deze");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid deze " + (dir / "0012AB3F/bad.deze"));
    }
    WriteFileText(dir / "0012AB3F/body.deze", "deze\x01\x01xxxx");
    try {
        device.ReadDezeFile("body.deze");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to load deze data");
    }
    // An item that names nothing never reads from the file system root.
    EXPECT_THROW(UpdaterStoreItem().ReadDezeFile("etc/passwd"), std::runtime_error);
}

TEST(Store, ItemsCarryTheirSettings) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x0012AB3F);
    device.Settings().Add(KEY_LATEST_DOWNLOAD, "12345.deze");
    device.Settings().Save(nullptr);
    UpdaterStoreItem again;
    ASSERT_TRUE(store.FindDevice(0x0012AB3F, again));
    EXPECT_EQ(again.Settings().GetInt(KEY_LATEST_DOWNLOAD, 0), 12345);
    UpdaterStoreItem copy = again;
    EXPECT_EQ(copy.Settings().GetString(KEY_LATEST_DOWNLOAD, ""), "12345.deze");
}
