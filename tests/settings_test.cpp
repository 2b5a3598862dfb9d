// Settings files: reading rules, the typed getters, time stamps and safe saving.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "AtomicWrite.h"
#include "KeyValueStore.h"
#include "support/RunProcess.h"

namespace {

// Copies the store's entries into an ordered std::map, so that comparing them with a map literal
// does not depend on the order in which the store keeps them.
std::map<std::string, std::string> entries(const KeyValueStore& store) {
    return std::map<std::string, std::string>(store.Entries().begin(), store.Entries().end());
}

// Checks only the shape of a ctime-style stamp: the length and the spaces and colons at positions
// 3, 7, 13 and 16. Digits and day or month names are not checked.
bool isTimeStamp(const std::string& text) {
    // "Thu Dec  4 10:15:30 2025": 24 characters.
    return text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[13] == ':' && text[16] == ':';
}

} // namespace

// The expected map shows the rules. Keys and values are trimmed of spaces and tabs, and a line
// splits at its first '='. A '#' in column 0 makes a comment, but a '#' after a leading space
// starts a key. An empty key is dropped, a later duplicate wins, and a last line with no newline
// is still read.
TEST(Settings, ReadingRules) {
    TempDir dir;
    std::string path = dir / "s";
    WriteFileText(path, "# a comment\n"
                        "   KEY   =   some value  \n"
                        "EQ=a=b\n"
                        "A=\n"
                        "B\n"
                        "#HASH=1\n"
                        " #HASH=1\n"
                        "\n"
                        "DUP=first\n"
                        "DUP=second\n"
                        "NOEQUALS here\n"
                        "  =empty key\n"
                        "TAB\t=\tx\t\n"
                        "LAST=no newline");
    KeyValueStore store(path.c_str());
    EXPECT_EQ(entries(store), (std::map<std::string, std::string>{{"KEY", "some value"},
                                                                  {"EQ", "a=b"},
                                                                  {"A", ""},
                                                                  {"#HASH", "1"},
                                                                  {"DUP", "second"},
                                                                  {"NOEQUALS here", ""},
                                                                  {"TAB", "x"},
                                                                  {"LAST", "no newline"}}));
    // Reading a file does not count as a change.
    EXPECT_FALSE(store.IsModified());
    EXPECT_EQ(store.FileName(), path);
}

TEST(Settings, OverLongLineIsSkippedAndReadingGoesOn) {
    TempDir dir;
    std::string path = dir / "s";
    // The 5000-character line is longer than the reader takes. It is skipped whole rather than
    // read in pieces, so "AFTER" after it is still found.
    WriteFileText(path, "FIRST=1\nLONG=" + std::string(5000, 'x') + "\nAFTER=2\n");
    KeyValueStore store(path.c_str());
    EXPECT_EQ(entries(store), (std::map<std::string, std::string>{{"FIRST", "1"}, {"AFTER", "2"}}));
    // With a null name, Save writes back to the file the store was read from. The expected text is
    // sorted by key and has no UPDATED_TIME line, because nothing was modified.
    store.Save(nullptr);
    EXPECT_EQ(ReadFileText(path), "AFTER=2\nFIRST=1\n");
}

// After an over-long line, a chunk that starts with a NUL byte reads as a
// line of length 0: nothing before the buffer is looked at, reading goes on.
TEST(Settings, NulAfterAnOverLongLine) {
    TempDir dir;
    std::string path = dir / "s";
    // The length argument 3 keeps the embedded NUL, which a plain string literal would end at.
    WriteFileText(path, std::string(2047, 'A') + std::string("\0B\n", 3) + "AFTER=2\n");
    KeyValueStore store(path.c_str());
    EXPECT_EQ(entries(store), (std::map<std::string, std::string>{{"AFTER", "2"}}));
}

// Whatever is read is saved so that it reads back the same: the longest
// entry survives a round trip, and a line that would save longer than the
// reader takes (a 2046-character key without "=" saves with one) is dropped.
TEST(Settings, WhatIsReadSurvivesASave) {
    TempDir dir;
    std::string path = dir / "s";
    std::string longest = "S=" + std::string(2044, 'v');
    // The 2046-character key would save as 2046 + "=" + newline = 2048 characters, one more than
    // the reader takes, so it is dropped. "S=" + 2044 + newline is exactly 2047, so it is kept.
    WriteFileText(path, std::string(2046, 'A') + "\n" + longest + "\n" + "K=1\n");
    KeyValueStore store(path.c_str());
    EXPECT_EQ(store.Entries().size(), 2u);
    EXPECT_EQ(store.Entries().count(std::string(2046, 'A')), 0u);
    ASSERT_TRUE(store.Save((dir / "out").c_str()));
    KeyValueStore again((dir / "out").c_str());
    EXPECT_EQ(again.Entries(), store.Entries());
    EXPECT_EQ(again["S"], std::string(2044, 'v'));
}

TEST(Settings, MissingFileIsCreatedWithTwoStamps) {
    TempDir dir;
    std::string path = dir / ".settings";
    KeyValueStore store(path.c_str());
    std::string text = ReadFileText(path);
    // 13 is the length of "CREATED_TIME=" and of "UPDATED_TIME=".
    ASSERT_EQ(text.substr(0, 13), "CREATED_TIME=");
    size_t second = text.find('\n') + 1;
    ASSERT_EQ(text.substr(second, 13), "UPDATED_TIME=");
    EXPECT_TRUE(isTimeStamp(text.substr(13, second - 14)));
    EXPECT_TRUE(isTimeStamp(text.substr(second + 13, text.size() - second - 14)));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_FALSE(store.IsModified());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // the store's files are its user's alone
}

TEST(Settings, GettersAndInsertingLookups) {
    TempDir dir;
    std::string path = dir / "s";
    WriteFileText(path, "INT=12345.deze\nHEX=0x0000ABCD\nHEX2=ABCD\nBOOL=0\nEMPTY=\nD=2.5\nBIG=99999999999\n"
                        "NEG=-7\nWORD=abc\n");
    KeyValueStore store(path.c_str());
    // "12345.deze" gives 12345: only the leading number is parsed. "abc" gives 0, not the default.
    // A value too large for an int gives the default.
    EXPECT_EQ(store.GetInt("INT", -1), 12345);
    EXPECT_EQ(store.GetInt("NEG", -1), -7);
    EXPECT_EQ(store.GetInt("BIG", -1), -1); // out of range: the default
    EXPECT_EQ(store.GetInt("WORD", -1), 0);
    // A hex value is read with or without a "0x" prefix.
    EXPECT_EQ(store.GetHex("HEX", 0), 0xABCDu);
    EXPECT_EQ(store.GetHex("HEX2", 0), 0xABCDu);
    EXPECT_FALSE(store.GetBOOL("BOOL", true));
    EXPECT_TRUE(store.GetBOOL("EMPTY", true));
    EXPECT_DOUBLE_EQ(store.GetDouble("D", 0), 2.5);
    EXPECT_EQ(store.GetString("EMPTY", "dflt"), "");
    EXPECT_EQ(store.GetString("NOPE", "dflt"), "dflt");
    // operator[] returns null for a missing key and does not insert it; the saved text below has
    // no "NOPE" line. GetString does not insert a missing key either.
    EXPECT_EQ(store["NOPE"], nullptr);
    EXPECT_STREQ(store["D"], "2.5");
    EXPECT_FALSE(store.IsModified());
    // GetInt on a missing key enters it with an empty value but leaves the modified flag clear.
    // The entry is saved, but no UPDATED_TIME stamp is added.
    EXPECT_EQ(store.GetInt("MISSING", 9), 9);
    EXPECT_FALSE(store.IsModified()); // entered, but not a change
    store.Save(nullptr);
    std::string text = ReadFileText(path);
    EXPECT_NE(text.find("\nMISSING=\n"), std::string::npos);
    EXPECT_EQ(text.find("NOPE"), std::string::npos);
    EXPECT_EQ(text.find("UPDATED_TIME"), std::string::npos);
}

TEST(Settings, AddFormsAndModifiedFlag) {
    KeyValueStore store;
    EXPECT_TRUE(store.Add("I", 42));
    EXPECT_TRUE(store.Add("D", 1.5));
    EXPECT_TRUE(store.AddHex("H", 0xABCD));
    EXPECT_TRUE(store.Add("S", std::string("text")));
    // A double is written with six decimals. AddHex writes "0x" followed by eight uppercase hex
    // digits.
    EXPECT_EQ(entries(store),
              (std::map<std::string, std::string>{{"I", "42"}, {"D", "1.500000"}, {"H", "0x0000ABCD"}, {"S", "text"}}));
    EXPECT_TRUE(store.IsModified());

    TempDir dir;
    std::string path = dir / "s";
    // A successful save clears the modified flag and writes an UPDATED_TIME stamp, because the
    // store had been modified.
    ASSERT_TRUE(store.Save(path.c_str()));
    EXPECT_FALSE(store.IsModified());
    std::string saved = ReadFileText(path);
    EXPECT_NE(saved.find("UPDATED_TIME="), std::string::npos);
    store.Add("I", 42); // the same value is no change
    EXPECT_FALSE(store.IsModified());

    // Values that would break the line format are refused and change nothing.
    EXPECT_FALSE(store.Add("S", "two\nlines"));
    EXPECT_FALSE(store.Add("S", "carriage\rreturn"));
    EXPECT_FALSE(store.Add("K=V", "x"));
    EXPECT_FALSE(store.Add("", "x"));
    // So is an entry whose line is too long to be read back ("S=" + value + newline, 2047 at most).
    EXPECT_FALSE(store.Add("S", std::string(2045, 'v')));
    // "#S=" + 2043 + newline is only 2047, yet the entry is refused, so a key starting with '#'
    // costs one more character when saved.
    EXPECT_FALSE(store.Add("#S", std::string(2043, 'v')));
    EXPECT_STREQ(store["S"], "text");
    EXPECT_FALSE(store.IsModified());

    KeyValueStore other;
    other.Add("S", "replaced");
    other.Add("NEW", "1");
    // Adding another store copies in all of its entries, overwriting keys that already exist.
    store.Add(other);
    EXPECT_STREQ(store["S"], "replaced");
    EXPECT_STREQ(store["NEW"], "1");
    EXPECT_TRUE(store.Clear());
    EXPECT_TRUE(store.Entries().empty());
}

TEST(Settings, SaveWithoutAnyNameUsesTheDefaultInTheWorkingDirectory) {
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The store's default name is relative, so the test moves into the temporary directory. It
    // returns to the old directory before the checks, so a failing check cannot leave later tests
    // running elsewhere.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    KeyValueStore store;
    store.Add("K", "v");
    store.Save(nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(store.FileName(), ".settings");
    EXPECT_NE(ReadFileText(dir / ".settings").find("K=v\n"), std::string::npos);
}

TEST(Settings, InterruptedSaveLeavesTheOldFile) {
    TempDir dir;
    std::string path = dir / ".settings";
    WriteFileText(path, "LATEST_DOWNLOAD=100.deze\n");
    KeyValueStore store(path.c_str());
    store.Add("LATEST_DOWNLOAD", "101.deze");
    static std::string seen;
    // The hook is given the temporary file before it replaces the real one. Returning false stops
    // the save at that point. The lambda captures nothing, so it passes the text out through a
    // static.
    SetAtomicCommitHook([](const char* temporary) {
        seen = ReadFileText(temporary);
        return false; // the crash comes here
    });
    EXPECT_FALSE(store.Save(nullptr));
    // The hook is reset so that this retry and later tests commit normally.
    SetAtomicCommitHook(nullptr);
    EXPECT_NE(seen.find("LATEST_DOWNLOAD=101.deze\n"), std::string::npos);
    EXPECT_EQ(ReadFileText(path), "LATEST_DOWNLOAD=100.deze\n");
    // A failed save keeps the modified flag set, so the retry below still writes.
    EXPECT_TRUE(store.IsModified());
    EXPECT_TRUE(store.Save(nullptr));
    EXPECT_NE(ReadFileText(path).find("LATEST_DOWNLOAD=101.deze\n"), std::string::npos);
}

TEST(Settings, FailedSaveKeepsEverythingInMemory) {
    KeyValueStore store;
    store.Add("K", "v");
    EXPECT_FALSE(store.Save("/nonexistent-directory/for-sure/.settings"));
    EXPECT_TRUE(store.IsModified());
    EXPECT_STREQ(store["K"], "v");
}

TEST(Settings, UnreadableFileIsLeftAlone) {
    TempDir dir;
    std::string path = dir / ".settings";
    WriteFileText(path, "HISTORY=precious\n");
    // With mode 0200 the file exists but cannot be read. Opening it fails for a reason other than
    // "no such file", and the store must not write over it.
    chmod(path.c_str(), 0200);
    auto refused = [&] {
        KeyValueStore store(path.c_str());
        store.Add("K", "v");
        return !store.Save(nullptr);
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(refused());
    } else {
        // Root reads every file: the attempt runs in a child as an ordinary user.
        const uid_t nobody = 65534;
        // The directory is handed over as well, so that the child can create files in it. A
        // refused save must then come from the unreadable file, not from the directory.
        ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The groups and gid are dropped before setuid, because after setuid the process may
            // no longer change them. Exit code 2 marks a failed setup, not a wrong result.
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
            _exit(refused() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Read permission is restored so that the test itself can read the file back.
    chmod(path.c_str(), 0600);
    EXPECT_EQ(ReadFileText(path), "HISTORY=precious\n");
}

TEST(Settings, PathThatIsADirectoryIsLeftAlone) {
    // Opening fails with EISDIR, not "no such file": nothing is created over it.
    TempDir dir;
    // Passing a directory yields an empty store. Saving fails instead of creating a file at that
    // path.
    KeyValueStore store(dir.path().c_str());
    EXPECT_TRUE(store.Entries().empty());
    store.Add("K", "v");
    EXPECT_FALSE(store.Save(nullptr));
}

TEST(Settings, KeysThatLookLikeCommentsSurviveASave) {
    TempDir dir;
    std::string path = dir / "s";
    WriteFileText(path, " #KEY=1\n");
    // " #KEY=1" is read as the key "#KEY". Reading back after the save shows that the key was not
    // written as a comment line.
    KeyValueStore store(path.c_str());
    store.Add("OTHER", "2");
    ASSERT_TRUE(store.Save(nullptr));
    KeyValueStore again(path.c_str());
    EXPECT_STREQ(again["#KEY"], "1");
    EXPECT_STREQ(again["OTHER"], "2");
}
