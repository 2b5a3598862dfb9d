// The option parser and what each option does to Parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "Log.h"
#include "OptionParser.h"
#include "Parameters.h"
#include "support/CaptureDisplay.h"

using namespace cli;

namespace {

// One parse's outcome: the return code, the Parameters it filled in and the display that caught
// its messages. A fresh one per parse keeps cases apart.
struct Parsed {
    int result;
    Parameters p;
    CaptureDisplay display;
};

// Builds a C-style argv from the words and runs _get_params on it. The words are taken by value
// because each argv entry points into these strings, which must stay alive and writable for the
// call.
void parse(Parsed& out, std::vector<std::string> words) {
    // argv[0] is a full path, but AcceptedValues shows that only its last component, Updater, ends
    // up in programName.
    words.insert(words.begin(), "/usr/local/bin/Updater");
    std::vector<char*> argv;
    // &w[0] yields a writable char* into each string. Adding words after this would move them and
    // leave argv dangling.
    for (std::string& w : words)
        argv.push_back(&w[0]);
    // The return is 0 when parsing finishes and 1 when a value is refused, as the later tests
    // check.
    out.result = _get_params(out.display, static_cast<int>(argv.size()), argv.data(), out.p);
}

} // namespace

TEST(OptionParser, MatchingRules) {
    // There are six rows. "-ab" and "-ac" share the prefix "-a", which is what makes "-a"
    // ambiguous below.
    const OptionRow rows[] = {
        {1, "-B", OptionArg::None},     {1, "-OVERRIDE", OptionArg::None}, {2, "-d", OptionArg::Required},
        {0, "--help", OptionArg::None}, {1, "-ab", OptionArg::None},       {1, "-ac", OptionArg::None},
    };
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> expected; // "text/state/arg" per reported word
    } cases[] = {
        {{"-B"}, {"-B/0/"}},
        {{"-OV"}, {"-OVERRIDE/0/"}}, // unique prefix
        {{"--he"}, {"--help/0/"}},
        {{"-a"}, {"-a/2/"}},       // two prefix matches
        {{"-Bx"}, {"-Bx/1/"}},     // longer than an option
        {{"-help"}, {"-help/1/"}}, // dash counts differ
        {{"-d=40F5"}, {"-d/0/40F5"}},
        {{"-d", "40F5"}, {"-d/0/40F5"}},
        {{"-d", "-B"}, {"-d/3/", "-B/0/"}}, // the next word is an option of its own
        {{"-d"}, {"-d/3/"}},
        {{"-B=1"}, {"-B/4/1"}},
        {{"word", "-B", "other"}, {"-B/0/"}}, // non-options never reported
        {{"-", "--"}, {"-/1/", "--/1/"}},
        {{"-b"}, {"-b/1/"}}, // case-sensitive
    };
    // Each case gets its own parser over a fresh argv, because the parser reorders the array it is
    // given.
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        words.insert(words.begin(), "prog");
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        // The 6 is the row count and must match rows.
        OptionParser parser(static_cast<int>(argv.size()), argv.data(), rows, 6);
        std::vector<std::string> got;
        // Next yields one report per option word. On a unique prefix match, Text is the row's full
        // name ("-OV" gives "-OVERRIDE"); otherwise it is the typed word, with any "=value" split
        // off into Arg. The cases show State as 0 on a match, 1 for an unknown word, 2 for an
        // ambiguous prefix, 3 for a missing argument and 4 for "=value" on an option that takes
        // none.
        while (parser.Next())
            got.push_back(parser.Text() + "/" + std::to_string(static_cast<int>(parser.State())) + "/" + parser.Arg());
        // Streaming the first word names the failing case in the report.
        EXPECT_EQ(got, c.expected) << c.words[0];
    }
}

// Next reorders argv in place. Option words and their arguments come first after argv[0], and
// non-options follow in their original order. "1" travels with -d because -d requires an argument.
TEST(OptionParser, NonOptionsMoveToTheEnd) {
    const OptionRow rows[] = {{2, "-d", OptionArg::Required}, {1, "-D", OptionArg::None}};
    std::vector<std::string> words = {"prog", "x", "-d", "1", "y", "-D", "z"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    OptionParser parser(static_cast<int>(argv.size()), argv.data(), rows, 2);
    // Only draining the parser matters here; Words is read after Next has returned false.
    while (parser.Next()) {
    }
    EXPECT_EQ(parser.Words(), (std::vector<std::string>{"prog", "-d", "1", "-D", "x", "y", "z"}));
}

TEST(GetParams, AcceptedValues) {
    Parsed a;
    // The words mix separate and "=" argument forms, an upper-case 0X prefix, a unique prefix (-OV
    // for the override option) and a stray non-option, "loose", which must not cause an error.
    parse(a, {"-D",  "-d",    "0X40F5849A", "-r=d272031d", "-t",  "TCPIP",      "-o",    "9600",           "-b", "007",
              "-i",  "/data", "-f",         "fw.deze",     "-s",  "/dev/ttyS0", "-u",    "http://h/cgi/u", "-m", "0",
              "-OV", "-n",    "-e",         "-l",          "msg", "-k",         "k.log", "loose"});
    EXPECT_EQ(a.result, 0);
    EXPECT_TRUE(a.display.errors.empty());
    const Parameters& p = a.p;
    // Only -D is a command here, so exactly one bit is set.
    EXPECT_EQ(p.commands.Bits(), CMD_DISCOVER);
    EXPECT_EQ(p.serial, 0x40F5849Au);
    EXPECT_EQ(p.router, 0xD272031Du);
    // TCPIP maps to transport 2, and transportGiven records that -t appeared.
    EXPECT_EQ(p.transport, 2u);
    EXPECT_TRUE(p.transportGiven);
    EXPECT_EQ(p.baudRate, 9600u);
    // The build is stored as the decimal text of its parsed value, so "007" becomes "7".
    EXPECT_EQ(p.build, "7");
    EXPECT_EQ(p.storeRoot, "/data");
    EXPECT_EQ(p.firmwareFile, "fw.deze");
    EXPECT_EQ(p.serialPort, "/dev/ttyS0");
    EXPECT_EQ(p.serverURL, "http://h/cgi/u");
    // -m 0 clears ueiBytesLoad, which defaults to true.
    EXPECT_FALSE(p.ueiBytesLoad);
    EXPECT_TRUE(p.override);
    EXPECT_TRUE(p.nFlag);
    EXPECT_TRUE(p.echo);
    EXPECT_EQ(p.historyMessage, "msg");
    EXPECT_EQ(p.logFile, "k.log");
    EXPECT_EQ(p.programName, "Updater");
}

// Nothing is passed but argv[0], so every field checked below must come from Parameters' defaults,
// and the result is still 0.
TEST(GetParams, Defaults) {
    Parsed a;
    parse(a, {});
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.p.transport, 1u);
    EXPECT_EQ(a.p.baudRate, 115200u);
    EXPECT_EQ(a.p.serverURL, "https://updates.tavrin.example/cgi/u");
    EXPECT_TRUE(a.p.ueiBytesLoad);
    EXPECT_FALSE(a.p.commands.IsSet(CMD_ANY_COMMAND));
}

// Each refused value gives result 1 and exactly one error line. The hex parsers strip a 0x prefix
// before quoting, so "0x1FFFFFFFF" is quoted as 1FFFFFFFF and "0x" as empty. A serial of 0 and
// values over 32 bits are refused, transport names are case-sensitive, and builds must be whole
// decimal numbers up to 4294967295.
TEST(GetParams, RefusedValues) {
    struct Case {
        std::vector<std::string> words;
        std::string message; // the one error line expected
    } cases[] = {
        {{"-d", "12G4"}, "Invalid serial number obtained from argument [12G4]"},
        {{"-d", "0x"}, "Invalid serial number obtained from argument []"},
        {{"-d", "0"}, "Invalid serial number obtained from argument [0]"},
        {{"-d", "140F5849A"}, "Invalid serial number obtained from argument [140F5849A]"},
        {{"-r", "zz"}, "Invalid router serial number obtained from argument [zz]"},
        {{"-r", "0x1FFFFFFFF"}, "Invalid router serial number obtained from argument [1FFFFFFFF]"},
        {{"-t", "tcpip"}, "Invalid transport type:[tcpip]\nMust be one of the following: USB, TCPIP, RECOVER"},
        {{"-Y"}, "Unhandled command: [-Y]"},
        {{"-b", "9952855x"}, "Build number '9952855x' must be an number"},
        {{"-b="}, "Build number '' must be an number"},
        {{"-b", "4294967296"}, "Build number '4294967296' must be an number"},
    };
    for (const Case& c : cases) {
        Parsed a;
        parse(a, c.words);
        EXPECT_EQ(a.result, 1) << c.words[0] << " " << c.message;
        // Comparing the whole vector also fails the case when a second error line appears.
        EXPECT_EQ(a.display.errors, std::vector<std::string>{c.message});
    }
}

// Leading zeros beyond eight digits are accepted as long as the value fits. A build of 0 is
// accepted, although a serial of 0 is not.
TEST(GetParams, NumberEdges) {
    Parsed a;
    parse(a, {"-d", "000040F5849A", "-b", "0", "-o", "4294967296"});
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.p.serial, 0x40F5849Au); // leading zeros are fine
    EXPECT_EQ(a.p.build, "0");
    EXPECT_EQ(a.p.baudRate, 0u); // too large reads like a non-number
    Parsed b;
    // A baud rate with trailing junk yields 0 without an error, unlike a build. 4294967295, the
    // largest 32-bit value, is accepted as a build. "USB2" and "RECOVERY" both pass without error,
    // and the later -t decides the transport.
    parse(b, {"-o", "96x", "-b", "4294967295", "-t", "USB2", "-t", "RECOVERY"});
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.p.baudRate, 0u);
    EXPECT_EQ(b.p.build, "4294967295");
    EXPECT_EQ(b.p.transport, kTransportRecover);

    // end starts out pointing at a non-empty string, so the check below shows that _get_hex_arg
    // moved it to the terminator after reading all eight digits.
    const char* end = "unset";
    EXPECT_EQ(_get_hex_arg("FFFFFFFF", &end), 0xFFFFFFFFu);
    EXPECT_EQ(*end, '\0');
    // A null end pointer is accepted.
    EXPECT_EQ(_get_hex_arg("abc", nullptr), 0u);
    // An empty string reads as 0.
    EXPECT_EQ(_get_int_arg("", &end), 0u);
    EXPECT_EQ(_get_int_arg("12", &end), 12u);
}

// All of these are dropped without an error line: an option missing its argument (-d, followed by
// the option -Q), unknown words (-Q, --nope) and "=value" on a no-argument option (-B=3). So
// serial stays 0 and -B sets no bit. Only -Y earns an error, as the refused-value cases show.
TEST(GetParams, RejectedWordsAreDroppedSilently) {
    Parsed a;
    parse(a, {"-D", "-d", "-Q", "--nope", "-B=3"});
    EXPECT_EQ(a.result, 0);
    EXPECT_TRUE(a.display.errors.empty());
    EXPECT_EQ(a.p.serial, 0u);
    EXPECT_EQ(a.p.commands.Bits(), CMD_DISCOVER);
}

// The -Y before -h reports its error, but -h stops the parse. "-d zz" and the second -Y are never
// examined, and the result is 0 despite the error line.
TEST(GetParams, HelpStopsTheParse) {
    Parsed a;
    parse(a, {"-Y", "-h", "-d", "zz", "-Y"});
    EXPECT_EQ(a.result, 0);
    EXPECT_TRUE(a.p.helpRequested);
    EXPECT_TRUE(a.p.commands.IsSet(CMD_HELP));
    EXPECT_EQ(a.display.errors.size(), 1u); // only the -Y before help
    // Options before --help still take effect: -X 0 sets logPackagesGiven.
    Parsed b;
    parse(b, {"-X", "0", "--help"});
    EXPECT_TRUE(b.p.logPackagesGiven);
}

// Each command option sets exactly its own bit, and the CMD_ANY_COMMAND check sees it.
TEST(GetParams, CommandBitsAndMFlag) {
    struct Case {
        std::string option;
        uint32_t bit;
    } cases[] = {{"-B", 0x4}, {"-L", 0x200}, {"-D", 0x1},  {"-G", 0x8},  {"-I", 0x10},
                 {"-U", 0x2}, {"-N", 0x40},  {"-C", 0x20}, {"-J", 0x100}};
    for (const Case& c : cases) {
        Parsed a;
        parse(a, {c.option});
        EXPECT_EQ(a.p.commands.Bits(), c.bit) << c.option;
        EXPECT_TRUE(a.p.commands.IsSet(CMD_ANY_COMMAND));
    }
    // -Z consumes "whatever" as its argument and sets bit 0x80.
    Parsed z;
    parse(z, {"-Z", "whatever"});
    EXPECT_EQ(z.p.commands.Bits(), 0x80u);
    // -m counts as true when its word starts with "1" or with lower-case "true". "TRUE", the
    // shorter "tru" and "0" all give false.
    for (auto [arg, expected] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {"truely", true}, {"10", true}, {"TRUE", false}, {"tru", false}, {"0", false}}) {
        Parsed m;
        parse(m, {"-m", arg});
        EXPECT_EQ(m.p.ueiBytesLoad, expected) << arg;
    }
}

// Log's active packages are process-wide, so every package is switched off before and after each
// parse to keep cases and other tests apart.
TEST(GetParams, LogMaskFormats) {
    Log::DeactivatePackage(~0u);
    Parsed a;
    // -X takes hex with a 0x prefix as well as decimal, and each one adds to the active set.
    parse(a, {"-X", "0x10", "-X", "3"});
    EXPECT_TRUE(Log::IsActive(0x10));
    EXPECT_TRUE(Log::IsActive(0x1));
    EXPECT_TRUE(Log::IsActive(0x2));
    // logPackages keeps only the last -X value, 3, while Log keeps 0x10 active as well.
    EXPECT_EQ(a.p.logPackages, 3u);
    Log::DeactivatePackage(~0u);
    Parsed b;
    // "12ab" has trailing characters, so an error line is reported, yet the result stays 0.
    parse(b, {"-X", "12ab"});
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.display.errors,
              std::vector<std::string>{"Invalid format for \"-X\" parameter, unprocessed characters [ab]"});
    // The leading 12 is not applied either; the whole value is discarded.
    EXPECT_FALSE(Log::IsActive(12));
    // logPackagesGiven is set even when the value is refused.
    EXPECT_TRUE(b.p.logPackagesGiven);
    Log::DeactivatePackage(~0u);
}
