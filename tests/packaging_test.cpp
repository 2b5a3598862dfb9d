// What the packages install stays true to the programs: each man page lists
// exactly the options its program accepts, the shell completion offers them,
// and the udev rule covers every device the tool talks to.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "CommandLine.h"
#include "support/RunProcess.h"

namespace {

std::string packaging(const std::string& relative) {
    return ReadFileText(std::string(PACKAGING_DIR) + "/" + relative);
}

// The options a man page documents: every \-x or \-\-word on the macro lines
// (.B, .BR, .BI, .RB) of its COMMANDS and OPTIONS sections ("\-" inside a name
// is the name's own dash).
std::set<std::string> documented(const std::string& page) {
    std::set<std::string> options;
    std::istringstream lines(page);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH ", 0) == 0) inside = line == ".SH COMMANDS" || line == ".SH OPTIONS";
        if (!inside || !(line.rfind(".B", 0) == 0 || line.rfind(".RB", 0) == 0)) continue;
        size_t at = 0;
        while ((at = line.find("\\-", at)) != std::string::npos) {
            std::string option = "-";
            at += 2;
            if (line.compare(at, 2, "\\-") == 0) {
                option += "-";
                at += 2;
            }
            if (at >= line.size() || !isalpha(static_cast<unsigned char>(line[at]))) continue;
            while (at < line.size()) {
                if (isalpha(static_cast<unsigned char>(line[at]))) {
                    option += line[at++];
                } else if (line.compare(at, 2, "\\-") == 0 && at + 2 < line.size() &&
                           isalpha(static_cast<unsigned char>(line[at + 2]))) {
                    option += "-";
                    at += 2;
                } else {
                    break;
                }
            }
            options.insert(option);
        }
    }
    return options;
}

// Words that begin with prefix and go on with letters, digits or dashes.
std::set<std::string> words(const std::string& text, const std::string& prefix) {
    std::set<std::string> found;
    for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos;) {
        bool starts = at == 0 || isspace(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '[' ||
                      text[at - 1] == '(' || text[at - 1] == '"';
        size_t end = at + prefix.size();
        while (end < text.size() && (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-'))
            ++end;
        if (starts && end > at + prefix.size()) found.insert(text.substr(at, end - at));
        at = end;
    }
    return found;
}

} // namespace

TEST(Packaging, UpdaterManPageAndCompletionListWhatItAccepts) {
    std::vector<std::string> accepted = cli::AcceptedOptions();
    std::set<std::string> table(accepted.begin(), accepted.end());
    std::string page = packaging("man/Updater.1");
    EXPECT_EQ(documented(page), table);
    // The completion offers every option but the one that is always refused.
    std::string completion = packaging("completion/Updater");
    std::string offered = completion.substr(completion.rfind("compgen -W \"") + 12);
    std::string list = offered.substr(0, offered.find('"'));
    std::set<std::string> words = ::words(" " + list, "-");
    std::set<std::string> expected = table;
    expected.erase("-Y");
    EXPECT_EQ(words, expected);
    EXPECT_NE(completion.find("USB TCPIP RECOVER"), std::string::npos);
}

TEST(Packaging, ToolManPagesListWhatTheToolsAccept) {
    struct Tool {
        const char* name;
        const char* binary;
        const char* prefix; // what its options start with
    } tools[] = {{"orvane-sim", ORVANE_SIM_BIN, "--"},
                 {"update-server", UPDATE_SERVER_BIN, "--"},
                 {"orvane-share", ORVANE_SHARE_BIN, "--"},
                 {"orvane-fleet", ORVANE_FLEET_BIN, "-"}}; // -i and -u as Updater's
    for (const Tool& tool : tools) {
        ProcessResult r = RunProcess({tool.binary, "--no-such-option"});
        std::set<std::string> usage = words(r.err, tool.prefix);
        usage.erase("--no-such-option");
        EXPECT_FALSE(usage.empty()) << tool.name << ": " << r.err;
        EXPECT_EQ(documented(packaging(std::string("man/") + tool.name + ".1")), usage) << tool.name;
        std::string completion = packaging(std::string("completion/") + tool.name);
        for (const std::string& option : usage)
            EXPECT_NE(completion.find(option), std::string::npos) << tool.name << " " << option;
    }
    // deze-tool takes commands: the page documents each one its usage names.
    ProcessResult r = RunProcess({DEZE_TOOL_BIN});
    std::set<std::string> commands = words(r.err, "deze-tool ");
    std::string page = packaging("man/deze-tool.1");
    std::string completion = packaging("completion/deze-tool");
    EXPECT_EQ(commands.size(), 5u) << r.err;
    for (const std::string& command : commands) {
        std::string name = command.substr(10);
        EXPECT_NE(page.find(".B " + name + "\n"), std::string::npos) << name;
        EXPECT_NE(completion.find(name), std::string::npos) << name;
    }
}

TEST(Packaging, UdevRuleCoversEveryDeviceTheToolTalksToAndNoOther) {
    std::string rules = packaging("udev/60-orvane.rules");
    std::vector<std::string> lines;
    std::istringstream in(rules);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    auto rule = [&](const std::vector<std::string>& keys) {
        for (const std::string& line : lines) {
            bool all = true;
            for (const std::string& key : keys)
                all = all && line.find(key) != std::string::npos;
            if (all) return true;
        }
        return false;
    };
    const std::vector<std::string> access = {"TAG+=\"uaccess\"", "GROUP=\"plugdev\"", "MODE=\"0660\""};
    auto with = [&](std::vector<std::string> keys) {
        keys.insert(keys.end(), access.begin(), access.end());
        return keys;
    };
    // Module products only (bit 15 clear), on the device node.
    EXPECT_TRUE(rule(with({"SUBSYSTEM==\"usb\"", "ENV{DEVTYPE}==\"usb_device\"", "ATTR{idVendor}==\"24ff\"",
                           "ATTR{idProduct}==\"[0-7]*\""})));
    // The chip's boot ROM is the same on any board: plugdev alone, not every logged-in user.
    EXPECT_TRUE(rule({"KERNEL==\"hidraw*\"", "ATTRS{idVendor}==\"1fc9\"", "ATTRS{idProduct}==\"0130\"",
                      "GROUP=\"plugdev\"", "MODE=\"0660\""}));
    EXPECT_FALSE(rule({"1fc9", "uaccess"}));
    EXPECT_TRUE(rule(with({"KERNEL==\"orvane.[0-9A-F]*\""})));
    EXPECT_EQ(lines.size(), 3u);
}
