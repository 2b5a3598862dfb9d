// The real Updater binary: standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "support/RunProcess.h"
#include "support/Wait.h"

namespace {

// Notice line that follows kVersion on standard output whenever the run shows usage text or
// rejects its options; runs that only carry out a command print kVersion alone.
const std::string kNotice = "Copyright (c) 2025 Tavrin. Orvane firmware update and maintenance tool.\n";

// Expected texts come from fixture files under TEST_DATA_DIR, so each usage block is compared byte
// for byte without being repeated in the tests.
std::string data(const std::string& name) {
    return ReadFileText(std::string(TEST_DATA_DIR) + "/" + name);
}

// args is taken by value so the binary path can be put in front as argv[0] without changing the
// caller's vector; env entries are handed to RunProcess unchanged.
ProcessResult updater(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), UPDATER_BIN);
    return RunProcess(args, env, 30);
}

} // namespace

// A bare run is not an error: status 0, version and notice on standard output, and only the short
// usage on standard error.
TEST(Cli, NoArgumentsShowsShortUsage) {
    ProcessResult r = updater({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + kNotice);
    EXPECT_EQ(r.err, data("usage_short.txt"));
}

// The extended block is inserted between parameters and samples. The cases show it appears only
// when -X comes before the help flag: "-h -X 1" still prints the full text, while "-X 0x0 -H -Y"
// prints the extended text, so the value 0x0 counts too and the unknown "-Y" after help is never
// reported. "--he" shows that an abbreviated long option is accepted.
TEST(Cli, HelpBlocks) {
    std::string full = data("usage_short.txt") + data("usage_parameters.txt") + data("usage_samples.txt");
    std::string extended =
        data("usage_short.txt") + data("usage_parameters.txt") + data("usage_extended.txt") + data("usage_samples.txt");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-h"}, full},
        {{"--help"}, full},
        {{"--he"}, full},
        {{"-H", "-X", "1"}, full},
        {{"-h", "-X", "1"}, full},
        {{"-X", "1", "-h"}, extended},
        {{"-X", "0x0", "-H", "-Y"}, extended},
    };
    for (const Case& c : cases) {
        ProcessResult r = updater(c.args);
        // The first argument is streamed with each check so a failure names its case.
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, kVersion + kNotice) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

// Every rejection exits 1, still prints version and notice, and puts the message before the short
// usage. "0x" reports an empty serial, so the prefix is removed before the check. Lower-case
// "tcpip" is refused. The last case shows that a single run reports both the serial error and the
// build error.
TEST(Cli, RejectedOptionsFailWithShortUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-d", "12G4"}, "Invalid serial number obtained from argument [12G4]\n"},
        {{"-d", "0x"}, "Invalid serial number obtained from argument []\n"},
        {{"-D", "-d", "140F5849A"}, "Invalid serial number obtained from argument [140F5849A]\n"},
        {{"-t", "tcpip"}, "Invalid transport type:[tcpip]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
        {{"-Y"}, "Unhandled command: [-Y]\n"},
        {{"-G", "-U", "-d", "X", "-b", "9952855x"},
         "Invalid serial number obtained from argument [X]\nBuild number '9952855x' must be an number\n"},
    };
    for (const Case& c : cases) {
        ProcessResult r = updater(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, kVersion + kNotice) << c.message;
        EXPECT_EQ(r.err, c.message + data("usage_short.txt"));
    }
}

// Unlike help and rejection, these runs print kVersion without the notice. Only -B, -L and -J add
// the short usage after their message.
TEST(Cli, CommandsWithoutWorkAndMissingSerials) {
    TempDir store;
    std::string root = store.path();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-I"}, 0, kVersion, ""},
        // No Orvane device on this machine's USB.
        {{"-D"}, 0, kVersion + "Searching for Orvane devices\nDiscovered Devices: (USB)\n    No devices found.\n", ""},
        {{"-C"}, 0, kVersion, ""},
        {{"-Z", "anything"}, 0, kVersion, ""},
        {{"-G"}, 1, kVersion, "-G must specify a specific device via -d\n--help for usage information\n"},
        {{"-U"}, 1, kVersion, "Must specify the specific device to be updated\n"},
        // No store entry, no server, no build: nothing to install (and no device is looked for).
        {{"-U", "-d", "40F5849A", "-u", "http://127.0.0.1:1/cgi/u"},
         1,
         kVersion,
         "Could not find valid build for this device.\n"},
        {{"-N"}, 1, kVersion, "Must specify the serial port used for connecting\n"},
        {{"-B"},
         1,
         kVersion,
         "Error must supply a serial number for the List Builds command\n" + data("usage_short.txt")},
        {{"-L"},
         1,
         kVersion,
         "Error must supply a serial number for the List Local Builds command\n" + data("usage_short.txt")},
        {{"-J"}, 1, kVersion, "Error must supply a serial number for the Get JWT command\n" + data("usage_short.txt")},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Every case gets "-i root" appended, so the store is in a fresh temporary directory and
        // no run touches the real home store. Putting it after the command's own arguments also
        // shows that options are accepted in any order.
        args.insert(args.end(), {"-i", root});
        ProcessResult r = updater(args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

// /dev/null stands in for the serial port, and the server URL points at port 1 on loopback.
TEST(Cli, AFingerprintFromAPortThatIsNoPartFails) {
    // Not a terminal, and no live loader image to be had (the server's port is closed).
    TempDir store;
    ProcessResult r = updater({"-N", "-s", "/dev/null", "-u", "http://127.0.0.1:1/", "-i", store.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "Got no response from chip\n");
}

TEST(Cli, StoreDirectoryIsResolvedAndCreated) {
    TempDir dir;
    // Neither "base" nor "base/updater" exists yet; the run creates both.
    ProcessResult r = updater({"-I", "-i", dir / "base"});
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "base/updater").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The store names every device its user updates: nobody else may list it, the folder above
    // made for it included. One an older version left readable by others is closed.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir / "base").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The folder is widened to 0755 and the run repeated to show that an existing store is
    // narrowed to 0700 again.
    ASSERT_EQ(chmod((dir / "base/updater").c_str(), 0755), 0);
    EXPECT_EQ(updater({"-I", "-i", dir / "base"}).status, 0);
    ASSERT_EQ(stat((dir / "base/updater").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A store root that cannot be a directory stops the run before any command.
    WriteFileText(dir / "file", "x");
    // A regular file as store root: the error names the path with "/updater" appended, the status
    // is 1, and standard output has only kVersion.
    r = updater({"-N", "-s", "/dev/null", "-i", dir / "file"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "Could not find updater directory at " + (dir / "file") + "/updater\n");
}

// The run still succeeds with the stray word "loose". The dump lists argv with every option first,
// in the order given, and "loose" last, not where it was given.
TEST(Cli, DiagnosticLogGoesToStandardError) {
    TempDir dir;
    ProcessResult r = updater({"-X", "65536", "-I", "loose", "-d", "0x40F5849A", "-i", dir.path()});
    EXPECT_EQ(r.status, 0);
    std::string expected = "\nApplication parameters:[Updater]\n\t[" + std::string(UPDATER_BIN) +
                           "]\n\t[-X]\n\t[65536]\n\t[-I]\n\t[-d]\n\t[0x40F5849A]\n\t[-i]\n\t[" + dir.path() +
                           "]\n\t[loose]\n";
    EXPECT_EQ(r.err, expected);
    // The discarded prefix is logged only when package 0x1 was active before "-d".
    r = updater({"-d", "0x40F5849A", "-X", "1", "-I", "-i", dir.path()});
    EXPECT_EQ(r.err, "");
    // This -X value does not produce the parameter dump that 65536 did, only the prefix message.
    r = updater({"-X", "1", "-d", "0x40F5849A", "-I", "-i", dir.path()});
    EXPECT_EQ(r.err, "Discarding '0x' serial number prefix\n");
}

TEST(Cli, NoHomeDirectoryIsAFailure) {
    // A user with no password entry and no HOME has no default store.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    TempDir dir;
    // The copy goes into a directory opened to 0755 so that uid 54321, with no groups, can reach
    // and run the binary.
    chmod(dir.path().c_str(), 0755);
    std::string bin = dir / "Updater";
    std::string copy = "cp " + std::string(UPDATER_BIN) + " " + bin;
    ASSERT_EQ(system(copy.c_str()), 0);
    // setpriv switches to an unused uid and gid with no supplementary groups, and env removes
    // HOME, so neither the password entry nor the environment gives a home directory. 0x10000 is
    // the same value as 65536 above, so the failing call is logged as well.
    ProcessResult r = RunProcess({"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
                                  "/usr/bin/env", "-u", "HOME", bin, "-X", "0x10000", "-I"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion);
    // find is used instead of equality because standard error holds more lines than these two.
    EXPECT_NE(r.err.find("Updater: FailedaDirectory_GetHomeDirectory()==> 3\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Could not determine the home directory"), std::string::npos) << r.err;
}
