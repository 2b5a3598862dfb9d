// Files, directories, paths, locks, threads and the clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "aDirectory.h"
#include "aFile.h"
#include "aMutex.h"
#include "aThread.h"
#include "aTime.h"
#include "support/RunProcess.h"

namespace {

// TempDir's operator/ yields the path of a name inside it.
std::string join(const TempDir& dir, const std::string& name) {
    return dir / name;
}

// Writes text to path through aFile. The file is closed even after a failed write. The write's
// error is returned first; otherwise the close's error is returned, which matters because buffered
// writes can fail only at close.
aErr writeText(const std::string& path, const std::string& text) {
    aFile* file = aFile_Open(path.c_str(), aFileModeWriteOnly);
    if (!file) return aErrIO;
    aErr err = aFile_Write(file, reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr);
    aErr closed = aFile_Close(&file);
    return err != aErrNone ? err : closed;
}

} // namespace

// Open returns nullptr for an unknown mode, for an empty path and, in read-only mode, for a
// missing file. aFile_Exists is false for a directory.
TEST(File, OpenModesAndAppend) {
    TempDir dir;
    std::string path = join(dir, "f.bin");
    EXPECT_EQ(aFile_Open(path.c_str(), aFileModeUnknown), nullptr);
    EXPECT_EQ(aFile_Open("", aFileModeReadOnly), nullptr);
    EXPECT_EQ(aFile_Open(path.c_str(), aFileModeReadOnly), nullptr); // missing
    ASSERT_EQ(writeText(path, "abc"), aErrNone);
    EXPECT_TRUE(aFile_Exists(path.c_str()));
    EXPECT_FALSE(aFile_Exists(dir.path().c_str()));

    // An append handle writes at the end but can also read: after seeking to the start, the whole
    // "abcde" comes back.
    aFile* file = aFile_Open(path.c_str(), aFileModeAppend);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(aFile_Write(file, reinterpret_cast<const uint8_t*>("de"), 2, nullptr), aErrNone);
    // The third argument selects the base: 0 is the start, 1 the current position and 2 the end,
    // as SeekSizeAndDelete traces.
    EXPECT_EQ(aFile_Seek(file, 0, 0), aErrNone);
    uint8_t buffer[8] = {0};
    size_t count = 0;
    EXPECT_EQ(aFile_Read(file, buffer, sizeof buffer, &count), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "abcde");
    // At the end, Read returns aErrEOF and sets count to 0. A zero-byte request instead succeeds.
    EXPECT_EQ(aFile_Read(file, buffer, sizeof buffer, &count), aErrEOF);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aFile_Read(file, buffer, 0, &count), aErrNone);
    // Close sets the caller's pointer to nullptr, so a second close sees null and returns
    // aErrParam.
    EXPECT_EQ(aFile_Close(&file), aErrNone);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(aFile_Close(&file), aErrParam);

    file = aFile_Open(path.c_str(), aFileModeReadOnly);
    // Operations that go against the handle's mode fail with aErrMode.
    EXPECT_EQ(aFile_Write(file, buffer, 1, nullptr), aErrMode);
    EXPECT_EQ(aFile_Printf(file, "x"), aErrMode);
    aFile_Close(&file);
    file = aFile_Open(path.c_str(), aFileModeWriteOnly);
    EXPECT_EQ(aFile_Read(file, buffer, 1, &count), aErrMode);
    aFile_Close(&file);
}

TEST(File, FailedWritesAreReported) {
    // /dev/full refuses every byte: unbuffered, the write fails at once;
    // buffered, the failure surfaces at close.
    aFile* file = aFile_Open("/dev/full", aFileModeWriteOnly);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(aFile_SetUnbuffered(file), aErrNone);
    // count starts at 99 so the check shows that Write resets it to 0 when nothing was written.
    size_t count = 99;
    EXPECT_EQ(aFile_Write(file, reinterpret_cast<const uint8_t*>("abc"), 3, &count), aErrIO);
    EXPECT_EQ(count, 0u);
    aFile_Close(&file);

    file = aFile_Open("/dev/full", aFileModeWriteOnly);
    ASSERT_NE(file, nullptr);
    // Buffered, the write is accepted. The failure comes from Close, which still nulls the
    // pointer.
    EXPECT_EQ(aFile_Write(file, reinterpret_cast<const uint8_t*>("abc"), 3, nullptr), aErrNone);
    EXPECT_EQ(aFile_Close(&file), aErrIO);
    EXPECT_EQ(file, nullptr);
}

// With a 2048-byte buffer, ReadLine returns at most 2047 characters, newline included, plus the
// terminator. 2046 'a's plus the newline fill it exactly. 2047 'b's fill it before the newline,
// giving aErrOverrun with 2047 characters consumed and the newline left for the next call. A last
// line without a newline comes back without one. At the end, the call returns aErrEOF, length 0
// and an empty string.
TEST(File, ReadLineLimits) {
    TempDir dir;
    std::string path = join(dir, "lines");
    std::string longLine(2046, 'a');
    std::string tooLong(2047, 'b');
    ASSERT_EQ(writeText(path, longLine + "\n" + tooLong + "\nlast"), aErrNone);
    aFile* file = aFile_Open(path.c_str(), aFileModeReadOnly);
    char buffer[2048];
    size_t length = 0;
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, &length), aErrNone);
    EXPECT_EQ(length, 2047u);
    EXPECT_EQ(std::string(buffer), longLine + "\n");
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, &length), aErrOverrun);
    EXPECT_EQ(length, 2047u);
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, &length), aErrNone); // the newline left over
    EXPECT_STREQ(buffer, "\n");
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, &length), aErrNone);
    EXPECT_STREQ(buffer, "last");
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof buffer, &length), aErrEOF);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buffer, "");
    aFile_Close(&file);
}

TEST(File, SeekSizeAndDelete) {
    TempDir dir;
    std::string path = join(dir, "seek");
    ASSERT_EQ(writeText(path, "0123456789"), aErrNone);
    aFile* file = aFile_Open(path.c_str(), aFileModeReadOnly);
    uint64_t size = 0, position = 0;
    EXPECT_EQ(aFile_GetSize(file, &size), aErrNone);
    EXPECT_EQ(size, 10u);
    // Seeking to 4 from the start, then back 2 from there, leaves the position at 2.
    EXPECT_EQ(aFile_Seek(file, 4, 0), aErrNone);
    EXPECT_EQ(aFile_Seek(file, -2, 1), aErrNone);
    EXPECT_EQ(aFile_GetPosition(file, &position), aErrNone);
    EXPECT_EQ(position, 2u);
    // Seeking exactly to the end (10) is allowed. Going to 11 from the start, or 11 back from the
    // end, falls outside the file.
    EXPECT_EQ(aFile_Seek(file, 10, 0), aErrNone);
    EXPECT_EQ(aFile_Seek(file, 11, 0), aErrRange);
    EXPECT_EQ(aFile_Seek(file, -11, 2), aErrRange);
    // Extreme offsets are refused as out of range, and the failed seeks leave the position at 10.
    EXPECT_EQ(aFile_Seek(file, INT64_MIN, 2), aErrRange);
    EXPECT_EQ(aFile_Seek(file, INT64_MAX, 1), aErrRange);
    EXPECT_EQ(aFile_GetPosition(file, &position), aErrNone);
    EXPECT_EQ(position, 10u);
    EXPECT_EQ(aFile_GetSize(file, nullptr), aErrParam);
    aFile_Close(&file);
    // Delete reports aErrNotFound once the file is gone, aErrParam for null and aErrFileNameLength
    // for a 4097-character path.
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
    EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
    EXPECT_EQ(aFile_Delete(std::string(4097, 'a').c_str()), aErrFileNameLength);
}

// Ensure creates each missing ancestor and applies the mode through the process umask. It succeeds
// when the directory already exists and tolerates doubled and trailing slashes.
TEST(Directory, EnsureCreatesEveryMissingAncestor) {
    TempDir dir;
    std::string deep = dir / "a/b/c";
    EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone);
    EXPECT_TRUE(aDirectory_Exists((dir / "a").c_str()));
    EXPECT_TRUE(aDirectory_Exists((dir / "a/b").c_str()));
    EXPECT_TRUE(aDirectory_Exists(deep.c_str()));
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and restored at once.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
    EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone); // already there
    EXPECT_EQ(aDirectory_Ensure((dir / "x//y/").c_str(), 0755), aErrNone);
    EXPECT_TRUE(aDirectory_Exists((dir / "x/y").c_str()));

    // A relative path none of whose ancestors exists starts at its first component.
    char cwd[4096];
    // The working directory is process-wide, so it is saved here and restored after the relative
    // case to leave later tests unaffected.
    ASSERT_EQ(aDirectory_CWD(cwd, sizeof cwd), aErrNone);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(aDirectory_Ensure("r1/r2", 0755), aErrNone);
    EXPECT_TRUE(aDirectory_Exists("r1/r2"));
    ASSERT_EQ(chdir(cwd), 0);

    // A file in the way cannot become a directory.
    ASSERT_EQ(writeText(dir / "file", "x"), aErrNone);
    // A regular file where a directory is needed yields aErrPermission.
    EXPECT_EQ(aDirectory_Ensure((dir / "file/sub").c_str(), 0755), aErrPermission);
}

// BuildPath joins its parts with exactly one slash, whether or not a part carries its own. The
// cases show it needs one byte beyond the joined text and its terminator: "ab/c" needs 5 bytes and
// fits in 6, while "ab/cd" needs 6 and gives aErrOverrun, keeping "ab/". Eleven parts give
// aErrParam and an empty buffer.
TEST(Directory, BuildPathJoins) {
    struct Case {
        std::vector<const char*> parts;
        size_t size;
        aErr result;
        const char* text;
    } cases[] = {
        {{"a/", "b"}, 64, aErrNone, "a/b"},
        {{"a", "/b"}, 64, aErrNone, "a/b"},
        {{"a", "b", "c"}, 64, aErrNone, "a/b/c"},
        {{"a"}, 64, aErrNone, "a"},
        {{"abcd"}, 5, aErrOverrun, ""},        // the first must leave room
        {{"ab", "cd"}, 6, aErrOverrun, "ab/"}, // what fitted stays
        {{"ab", "c"}, 6, aErrNone, "ab/c"},
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, 64, aErrParam, ""},
    };
    for (const Case& c : cases) {
        std::vector<const char*> p = c.parts;
        // Padding to eleven arguments allows one fixed call. The nulls after the real parts end
        // the list, and the trailing null ends the eleven-part case.
        p.resize(11, nullptr);
        char buffer[64];
        // Filling the buffer with 'Z' makes an unterminated or untouched buffer fail the STREQ.
        memset(buffer, 'Z', sizeof buffer);
        aErr err = aDirectory_BuildPath(buffer, c.size, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9],
                                        p[10], (const char*)nullptr);
        EXPECT_EQ(err, c.result) << c.parts[0] << " size " << c.size;
        EXPECT_STREQ(buffer, c.text) << c.parts[0] << " size " << c.size;
    }
    char buffer[16] = "same";
    // Passing the output buffer as one of the parts is refused with aErrParam.
    EXPECT_EQ(aDirectory_BuildPath(buffer, sizeof buffer, "x", buffer, (const char*)nullptr), aErrParam);
    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof buffer, "dir", "name"), aErrNone);
    EXPECT_STREQ(buffer, "dir/name");
}

TEST(Directory, ListVisitsEntriesAndStops) {
    TempDir dir;
    ASSERT_EQ(writeText(dir / "one", "12345"), aErrNone);
    ASSERT_EQ(aDirectory_Ensure((dir / "sub").c_str(), 0755), aErrNone);
    struct Seen {
        std::vector<std::string> names;
        size_t stopAfter;
    } seen{{}, 100};
    // The callback gets each entry's path, size and directory flag, and returning false stops the
    // listing. Names are sorted afterwards because the listing order is not fixed.
    auto collect = [](const aDirectoryListData* data, void* ref) {
        Seen* s = static_cast<Seen*>(ref);
        std::string path = data->path;
        std::string name = path.substr(path.rfind('/') + 1);
        if (name == "one") {
            EXPECT_EQ(data->size, 5u);
        }
        if (name == "sub") {
            EXPECT_EQ(data->directory, 1u);
        }
        s->names.push_back(name);
        return s->names.size() < s->stopAfter;
    };
    EXPECT_EQ(aDirectory_List(dir.path().c_str(), collect, &seen), aErrNone);
    std::sort(seen.names.begin(), seen.names.end());
    // The listing includes "." and "..".
    EXPECT_EQ(seen.names, (std::vector<std::string>{".", "..", "one", "sub"}));
    seen = Seen{{}, 1};
    // Stopping early still returns aErrNone, with exactly one entry seen.
    EXPECT_EQ(aDirectory_List(dir.path().c_str(), collect, &seen), aErrNone);
    EXPECT_EQ(seen.names.size(), 1u);
    // A missing directory gives aErrNotFound.
    EXPECT_EQ(aDirectory_List((dir / "missing").c_str(), collect, &seen), aErrNotFound);
}

TEST(Directory, DeleteTreeRemovesLinksWithoutFollowingThem) {
    TempDir outside;
    ASSERT_EQ(writeText(outside / "keep", "precious"), aErrNone);
    TempDir dir;
    std::string tree = dir / "tree";
    ASSERT_EQ(aDirectory_Ensure((tree + "/a/b").c_str(), 0755), aErrNone);
    ASSERT_EQ(writeText(tree + "/a/b/f", "x"), aErrNone);
    // The link points at a directory outside the tree. Deleting the tree must remove the link
    // itself and leave "keep" untouched.
    ASSERT_EQ(symlink(outside.path().c_str(), (tree + "/a/link").c_str()), 0);
    EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNone);
    EXPECT_FALSE(aDirectory_Exists(tree.c_str()));
    EXPECT_EQ(ReadFileText(outside / "keep"), "precious");
    // A second delete of the removed tree gives aErrNotFound.
    EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNotFound);
}

TEST(Directory, HomeAndExecutablePaths) {
    char buffer[2048];
    ASSERT_EQ(aDirectory_GetHomeDirectory(buffer, sizeof buffer), aErrNone);
    EXPECT_GT(strlen(buffer), 0u);
    // A home that does not fit is refused, and the buffer still holds a string.
    char small[2] = {'x', 'x'};
    // Too small a buffer gives aErrOverrun and leaves an empty string.
    EXPECT_EQ(aDirectory_GetHomeDirectory(small, sizeof small), aErrOverrun);
    EXPECT_EQ(small[0], '\0');
    ASSERT_EQ(aDirectory_ExecutableFilePath(buffer, sizeof buffer), aErrNone);
    EXPECT_NE(std::string(buffer).find("platform_test"), std::string::npos) << buffer;
    // ExecutableFilePath instead cuts the path to fit and reports aErrNone, leaving one character
    // plus the terminator.
    EXPECT_EQ(aDirectory_ExecutableFilePath(small, sizeof small), aErrNone);
    EXPECT_EQ(strlen(small), 1u);
}

TEST(Directory, BackwardsSearch) {
    const char* text = "a/b/c";
    // backwards_memcmp returns the last occurrence of the needle, here the second '/' at offset 3.
    // An empty needle gives the start, and a needle that is longer than the text or absent gives
    // nullptr.
    EXPECT_EQ(backwards_memcmp(text, "/"), text + 3);
    EXPECT_EQ(backwards_memcmp(text, ""), text);
    EXPECT_EQ(backwards_memcmp(text, "a/b/c/"), nullptr);
    EXPECT_EQ(backwards_memcmp(text, "x"), nullptr);
}

TEST(Mutex, NamesLockingAndErrors) {
    // A null name gives an empty identifier. Names up to 255 characters are kept, while a
    // 256-character name makes Create return nullptr.
    aMutex* unnamed = aMutex_Create(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(aMutex_Identifier(unnamed), "");
    aMutex_Destroy(&unnamed);
    std::string name255(255, 'n');
    aMutex* mutex = aMutex_Create(name255.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(aMutex_Identifier(mutex), name255);
    EXPECT_EQ(aMutex_Create(std::string(256, 'n').c_str()), nullptr);
    EXPECT_EQ(aMutex_Lock(mutex), aErrNone);
    // TryLock on a mutex this thread already holds returns aErrBusy.
    EXPECT_EQ(aMutex_TryLock(mutex), aErrBusy);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(aMutex_TryLock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
    // Destroy nulls the pointer, so destroying it again returns aErrParam.
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
    EXPECT_EQ(mutex, nullptr);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrParam);
}

TEST(Thread, RunsAndJoins) {
    std::atomic<int> counter{0};
    // A capture-free lambda converts to the plain function pointer that aThread_Create takes, and
    // the counter is passed through the void* argument.
    aThread* thread = aThread_Create(
        [](void* arg) -> void* {
            // The 20 ms sleep makes the store happen well after Create returns, so seeing 42 right
            // after Destroy shows that Destroy waited for the thread.
            aTime_MSSleep(20);
            static_cast<std::atomic<int>*>(arg)->store(42);
            return nullptr;
        },
        &counter);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(aThread_Destroy(&thread), 0);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(counter.load(), 42);
    // A null entry function makes Create return nullptr.
    EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
}

TEST(Time, TicksAdvanceAcrossASleep) {
    uint64_t before = aTime_GetMSTicks();
    EXPECT_GT(before, 1600000000000u); // a wall-clock time of day, not an uptime
    aTime_MSSleep(30);
    uint64_t after = aTime_GetMSTicks();
    // The 30 ms sleep is checked against 25 ms to allow for clock granularity.
    EXPECT_GE(after - before, 25u);
    // A zero-length sleep is allowed and returns.
    aTime_MSSleep(0);
}
