// Updater -B, -G, -L and -J end to end against the reference update server.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Repository.h"
#include "support/RunProcess.h"
#include "support/Wait.h"

namespace {

// Each test gets fresh repo and store directories. The repository is built in SetUp, before the
// test body starts any UpdateServer on it.
class ServerE2E : public ::testing::Test {
  protected:
    void SetUp() override { MakeRepository(repo.path()); }

    // Every run is pointed at the fixture's store with "-i" and given RunProcess's limit of 60.
    // env entries are passed to RunProcess alongside the arguments.
    ProcessResult updater(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        args.insert(args.begin(), UPDATER_BIN);
        args.insert(args.end(), {"-i", store.path()});
        return RunProcess(args, env, 60);
    }
    // Paths are relative to store/updater/. Tests compare with "" to check that a file was not
    // written.
    std::string stored(const std::string& relative) { return ReadFileText(store.path() + "/updater/" + relative); }

    TempDir repo;
    TempDir store;
};

// Matches the 24-character asctime layout without its newline: spaces at 3 and 7, colons at 13 and
// 16.
bool isTimeStamp(const std::string& text) {
    return text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[13] == ':' && text[16] == ':';
}

// Looks for "key=" only at a line start, so one key that ends with another's name is not matched.
// Example: "A=1\nLATEST_DOWNLOAD=102.deze\n" finds '\n' at 3, so at=4 and start=4+15+1=20. The
// value then runs to the next '\n', or to the end of the text if there is none.
std::string settingValue(const std::string& settings, const std::string& key) {
    size_t at = settings.find("\n" + key + "=");
    if (at == std::string::npos && settings.rfind(key + "=", 0) == 0)
        at = 0;
    else if (at == std::string::npos)
        return "<missing>";
    else
        at += 1;
    size_t start = at + key.size() + 1;
    return settings.substr(start, settings.find('\n', start) - start);
}

} // namespace

// Versions are listed highest first, compared by number per component, so 1.10.0 comes above
// 1.9.0. Build and version are padded to 15 columns and separated by a tab.
TEST_F(ServerE2E, BuildListInVersionOrder) {
    UpdateServer server(repo.path());
    ProcessResult r = updater({"-B", "-d", "0012AB3F", "-u", server.URL()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kVersion + "Build List for device [0012AB3F]:\n\n"
                                "Build          \tVersion        \n"
                                "102            \t2.0.1          \n"
                                "101            \t1.10.0         \n"
                                "100            \t1.9.0          \n");
    std::string log = server.Log();
    EXPECT_NE(log.find("GET /cgi/u?op=hi&rv=2& 200"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /cgi/u?op=builds&sn=0012AB3F& 200"), std::string::npos) << log;

    // A device with no builds in the repository still exits 0, with a message instead of a table.
    r = updater({"-B", "-d", "40F5849A", "-u", server.URL()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + "No builds found for device [40F5849A]\n");
}

// With no -b the latest build, 102, is fetched and then checked against the server's list. The
// stored bytes must equal the repository's image.
TEST_F(ServerE2E, DownloadStoresTheImageAndRecordsIt) {
    UpdateServer server(repo.path());
    ProcessResult r = updater({"-G", "-d", "0012AB3F", "-u", server.URL()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kVersion + "Retrieving firmware for device with serial number 0012AB3F\n"
                                "No build specified\nUsing Latest build\n"
                                "Retrieving build 102\nValidating build 102 with server\nBuild 102 is valid\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stored("0012AB3F/102.deze"), RepositoryImage(repo.path(), "102"));
    std::string settings = stored("0012AB3F/.settings");
    EXPECT_EQ(settingValue(settings, "LATEST_DOWNLOAD"), "102.deze");
    EXPECT_TRUE(isTimeStamp(settingValue(settings, "LAST_DOWNLOAD_DATE"))) << settings;
    EXPECT_TRUE(isTimeStamp(settingValue(settings, "CREATED_TIME"))) << settings;

    std::string log = server.Log();
    // The four requests a default download makes must each appear in the log with status 200,
    // though their order is not checked.
    for (const char* query : {"?op=hi&rv=2&", "?op=qu&sn=0012AB3F&", "?op=builds&sn=0012AB3F&",
                              "?bld=102&fw=HubLite2x4&no_cal=false&op=deze&sn=0012AB3F&"})
        EXPECT_NE(log.find(std::string("GET /cgi/u") + query + " 200"), std::string::npos) << query << "\n" << log;

    // A named build, downloaded again over the first.
    r = updater({"-G", "-d", "0x0012AB3F", "-b", "100", "-u", server.URL()});
    // "0x0012AB3F" names the same device directory as "0012AB3F". LATEST_DOWNLOAD follows the most
    // recent run, not the highest build.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Retrieving firmware build 100\n"), std::string::npos);
    EXPECT_EQ(stored("0012AB3F/100.deze"), RepositoryImage(repo.path(), "100"));
    EXPECT_EQ(settingValue(stored("0012AB3F/.settings"), "LATEST_DOWNLOAD"), "100.deze");
}

// A build missing from the server's list fails with status 1, before anything is stored or
// recorded.
TEST_F(ServerE2E, UnknownBuildIsRefused) {
    UpdateServer server(repo.path());
    ProcessResult r = updater({"-G", "-d", "0012AB3F", "-b", "999", "-u", server.URL()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No valid build 999\n");
    EXPECT_EQ(stored("0012AB3F/999.deze"), "");
    EXPECT_EQ(settingValue(stored("0012AB3F/.settings"), "LATEST_DOWNLOAD"), "<missing>");
    // With -OVERRIDE the list is not asked for; the server has no such image, nor its signature,
    // which is asked for first: nothing is downloaded that could not be stored.
    r = updater({"-G", "-d", "0012AB3F", "-b", "999", "-OVERRIDE", "-u", server.URL()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Override specified, skipping validation of build 999\n"), std::string::npos);
    EXPECT_EQ(r.err, "Refused: the server has no signature for build 999; nothing was stored (-UNSIGNED admits only "
                     "an image of your own, named with -U -f FILE)\n");
    EXPECT_EQ(stored("0012AB3F/999.deze"), "");
    std::string log = server.Log();
    // Searching again past the first "op=builds" must find nothing, so the -OVERRIDE run did not
    // ask for the list.
    EXPECT_EQ(log.find("op=builds", log.find("op=builds") + 1), std::string::npos) << "one list, for the first run";
}

// -L reads only the store and needs no server. Files are listed by name without ".deze", and
// entries with no readable version appear after the versioned ones in this case.
TEST_F(ServerE2E, LocalListAfterDownloads) {
    UpdateServer server(repo.path());
    ProcessResult r = updater({"-L", "-d", "0012AB3F"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + "No builds found for device [0012AB3F]\n");
    ASSERT_EQ(updater({"-G", "-d", "0012AB3F", "-u", server.URL()}).status, 0);
    ASSERT_EQ(updater({"-G", "-d", "0012AB3F", "-b", "101", "-u", server.URL()}).status, 0);
    // A stray file and a broken image are listed without a version.
    WriteFileText(store.path() + "/updater/0012AB3F/notes.txt", "x");
    // Starts with the same six header bytes writeZeroBomb writes, followed by a body that is not
    // valid.
    WriteFileText(store.path() + "/updater/0012AB3F/7.deze", "deze\x01\x01 broken body");
    r = updater({"-L", "-d", "0012AB3F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kVersion + "Build List for device [0012AB3F]:\n\n"
                                "Build          \tVersion        \n"
                                "102            \t2.0.1          \n"
                                "101            \t1.10.0         \n"
                                "7              \t               \n"
                                "notes.txt      \t               \n");
}

namespace {

// A DEZE file of about 255 KB whose body inflates to 256 MiB of zeros.
void writeZeroBomb(const std::string& path) {
    // Built with an explicit length of 6, so exactly the six header bytes are kept.
    std::string file = std::string("deze\x01\x01", 6);
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    // A 1 MiB block of zeros fed 256 times gives 256 MiB of input. Output is drained through a 64
    // KiB buffer.
    std::vector<uint8_t> zeros(1 << 20, 0), out(1 << 16);
    for (int mib = 0; mib < 256; ++mib) {
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(zeros.size());
        // Only the last block uses Z_FINISH, which ends the stream. The earlier blocks use
        // Z_NO_FLUSH.
        int flush = mib == 255 ? Z_FINISH : Z_NO_FLUSH;
        // Repeats while deflate filled the whole buffer, since more output may be pending. A
        // partly filled buffer means the block's input is consumed, or for Z_FINISH that the
        // stream is complete.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            file.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    WriteFileText(path, file);
}

} // namespace

// One image that inflates 1000:1 costs only its own row, within a bounded
// address space (the sanitizer builds reserve far more, so they run unbounded).
TEST_F(ServerE2E, LocalListSurvivesAnImageOfZeros) {
    UpdateServer server(repo.path());
    ASSERT_EQ(updater({"-G", "-d", "0012AB3F", "-u", server.URL()}).status, 0);
    writeZeroBomb(store.path() + "/updater/0012AB3F/66.deze");
    std::vector<std::string> args = {UPDATER_BIN, "-L", "-d", "0012AB3F", "-i", store.path()};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // When prlimit exists, the updater runs with an address space of 800000000 bytes; otherwise it
    // runs without a limit.
    if (access("/usr/bin/prlimit", X_OK) == 0) args.insert(args.begin(), {"/usr/bin/prlimit", "--as=800000000"});
#endif
    // Given a longer limit of 120 than the 60 used by updater().
    ProcessResult r = RunProcess(args, {}, 120);
    EXPECT_EQ(r.status, 0) << r.err;
    // The valid 102 image keeps its version, and the image of zeros is listed with an empty one.
    EXPECT_EQ(r.out, kVersion + "Build List for device [0012AB3F]:\n\n"
                                "Build          \tVersion        \n"
                                "102            \t2.0.1          \n"
                                "66             \t               \n");
}

// The token comes from kRepoJWT in the repository. For an unknown device stdout still gets an
// empty line after the version text, and the failure goes to stderr with status 1.
TEST_F(ServerE2E, JWT) {
    UpdateServer server(repo.path());
    ProcessResult r = updater({"-J", "-d", "0012AB3F", "-u", server.URL()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + kRepoJWT + "\n");
    EXPECT_NE(server.Log().find("GET /cgi/u?json=false&op=ent_jwt&sn=0012AB3F& 200"), std::string::npos);
    r = updater({"-J", "-d", "40F5849A", "-u", server.URL()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion + "\n");
    EXPECT_EQ(r.err, "Failed to retrieve jwt for 40F5849A\n");
}

// Each case starts a server with one fault named "op:kind[:n]". The timeouts variable makes hang
// and trickle faults end well inside the 60 limit, and timedOut being false shows the updater
// ended on its own.
TEST_F(ServerE2E, ServerFaultsFailWithTheirMessages) {
    struct Case {
        std::vector<std::string> faults;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--fault", "builds:verdict"}, {"-B", "-d", "0012AB3F"}, "Failed to retrieve builds for 0012AB3F\n"},
        {{"--fault", "hi:status:500"}, {"-B", "-d", "0012AB3F"}, "Server request failed for URL\n"},
        {{"--fault", "hi:empty"}, {"-J", "-d", "0012AB3F"}, "Server request failed for URL\n"},
        {{"--fault", "qu:drop"}, {"-G", "-d", "0012AB3F"}, "No build information for device\n"},
        {{"--fault", "qu:verdict"}, {"-G", "-d", "0012AB3F"}, "No build information for device\n"},
        {{"--fault", "deze:status:500"},
         {"-G", "-d", "0012AB3F"},
         "Download failed\nFailed to retrieve a valid DEZE file\n"},
        {{"--fault", "deze:drop"}, {"-G", "-d", "0012AB3F"}, "Failed to retrieve a valid DEZE file\n"},
        {{"--fault", "deze:hang"}, {"-G", "-d", "0012AB3F"}, "Download failed\nFailed to retrieve a valid DEZE file\n"},
        {{"--fault", "hi:hang"}, {"-B", "-d", "0012AB3F"}, "Server request failed for URL\n"},
        // A peer that sends 2 bytes a second: faster than a stall, never done.
        {{"--fault", "hi:trickle:2"}, {"-B", "-d", "0012AB3F"}, "Server request failed for URL\n"},
        {{"--fault", "ent_jwt:trickle:2"}, {"-J", "-d", "0012AB3F"}, "Failed to retrieve jwt for 0012AB3F\n"},
        {{"--fault", "deze:trickle:2"},
         {"-G", "-d", "0012AB3F"},
         "Download failed\nFailed to retrieve a valid DEZE file\n"},
    };
    for (const Case& c : cases) {
        UpdateServer server(repo.path(), c.faults);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-u", server.URL()});
        ProcessResult r = updater(args, {"UPDATER_TEST_HTTP_TIMEOUTS=2,2,3"});
        std::string err = c.err;
        // The "URL" placeholder is replaced by the server's actual address, which differs for each
        // server started.
        size_t at = err.find("URL");
        if (at != std::string::npos) err.replace(at, 3, server.URL());
        EXPECT_EQ(r.status, 1) << c.faults[1];
        EXPECT_FALSE(r.timedOut) << c.faults[1];
        EXPECT_EQ(r.err, err) << c.faults[1];
    }
    // None of the faulted runs may leave an image in the store.
    EXPECT_EQ(stored("0012AB3F/102.deze"), "");
}

// A download stopped by a signal leaves no part of the image and no temporary file.
TEST_F(ServerE2E, InterruptedDownloadLeavesNothingBehind) {
    for (int signal : {SIGINT, SIGTERM}) {
        // The trickle fault slows the transfer so the updater is still downloading when the signal
        // arrives.
        UpdateServer server(repo.path(), {"--fault", "deze:trickle:20000"});
        ChildProcess run({UPDATER_BIN, "-G", "-d", "0012AB3F", "-u", server.URL(), "-i", store.path()},
                         store.path() + "/log");
        std::string directory = store.path() + "/updater/0012AB3F";
        // Temporary files are recognised by the ".102.deze." prefix. If the device directory does
        // not exist yet, opendir fails and the list is empty.
        auto temporaries = [&] {
            std::vector<std::string> names;
            if (DIR* dir = opendir(directory.c_str())) {
                while (dirent* entry = readdir(dir))
                    if (std::string(entry->d_name).rfind(".102.deze.", 0) == 0) names.push_back(entry->d_name);
                closedir(dir);
            }
            return names;
        };
        // The image is on its way: its temporary file exists.
        ASSERT_TRUE(WaitUntil([&] { return !temporaries().empty(); }, 30000));
        kill(run.Pid(), signal);
        run.Stop(); // reaps it (a SIGTERM after ours finds it already ended)
        // After either SIGINT or SIGTERM neither a temporary file nor the final image remains.
        EXPECT_TRUE(temporaries().empty());
        EXPECT_EQ(stored("0012AB3F/102.deze"), "");
    }
}

TEST_F(ServerE2E, NoServerThere) {
    // Port 1 on loopback refuses connections. The -B run still prints its "No builds" line on
    // stdout but exits 1, with the failed URL on stderr.
    ProcessResult r = updater({"-B", "-d", "0012AB3F", "-u", "http://127.0.0.1:1/cgi/u"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Server request failed for http://127.0.0.1:1/cgi/u\n");
    EXPECT_EQ(r.out, kVersion + "No builds found for device [0012AB3F]\n");
    // With -X 0x20 the ping's libcurl message appears on stderr.
    r = updater({"-X", "0x20", "-G", "-d", "0012AB3F", "-u", "http://127.0.0.1:1/cgi/u"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ping ==> [Couldn't connect to server]\n"), std::string::npos) << r.err;
}

TEST_F(ServerE2E, CarriageReturnLineEnds) {
    // With "--crlf" the server's replies end lines in "\r\n". The stored image must still match
    // byte for byte, and the list must still parse.
    UpdateServer server(repo.path(), {"--crlf"});
    ProcessResult r = updater({"-G", "-d", "0012AB3F", "-u", server.URL()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored("0012AB3F/102.deze"), RepositoryImage(repo.path(), "102"));
    r = updater({"-B", "-d", "0012AB3F", "-u", server.URL()});
    EXPECT_NE(r.out.find("102            \t2.0.1          \n"), std::string::npos) << r.out;
}
