// orvane-fleet's parts without devices: the plan, the report read back (the
// journal --resume continues), the plain words for errors, and the view's
// lines on a narrow terminal and in plain mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "FleetErrors.h"
#include "FleetPlan.h"
#include "FleetReport.h"
#include "FleetView.h"

namespace {

// Builds the baseline device every test starts from: a TCP HubLite2x4 at the given build, whose
// server was asked and names 558 as its newest build. Each case then changes one or two fields, so
// the plan's verdict turns on that change alone.
FleetDevice hub(uint32_t serial, uint32_t build) {
    FleetDevice d;
    d.serial = serial;
    d.model = "HubLite2x4";
    d.transport = "TCP";
    d.version = "2.10.3";
    d.build = build;
    d.serverAsked = true;
    d.serverNewest = 558;
    return d;
}

// Reads back everything a view wrote to a tmpfile. It flushes first so buffered output reaches the
// file, rewinds, then reads in 4096-byte chunks until fread returns 0. It leaves the position at
// the end, so each file is read once and then closed.
std::string text(FILE* file) {
    fflush(file);
    rewind(file);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        out.append(buffer, n);
    return out;
}

} // namespace

// Table-driven test: each case plans a one-device fleet for an update and checks both the state
// and the target build. Example: hub(1, 556) under latest with the server reached runs 556, which
// is below the newest 558, so it becomes Waiting with target 558.
TEST(FleetPlan, EachDeviceGetsItsStateAndNoneIsTakenDownUnlessAllowed) {
    struct Case {
        const char* what;
        FleetDevice device;
        FleetSelection selection;
        bool serverReached;
        FleetState state;
        uint32_t target;
    };
    // latest names no build, so the server's newest is the target. named asks for 556. namedOlder
    // also asks for 556 and allows going down to it. onlyOther chooses serial 0x99 alone, so
    // serial 1 is not chosen.
    FleetSelection latest, named, namedOlder, onlyOther;
    named.build = 556;
    namedOlder.build = 556;
    namedOlder.allowOlder = true;
    onlyOther.devices = {0x99};
    // Each variant starts from hub() and changes one thing. unknown was never asked of the server.
    // held is busy elsewhere. loader sits in its loader under its own serial. noBuild has a server
    // that knows no build for it.
    FleetDevice unknown = hub(1, 556), held = hub(1, 0), loader = hub(0xDEADDEAD, 556), noBuild = hub(1, 556);
    unknown.serverAsked = false;
    unknown.serverNewest = 0;
    held.held = "the device is busy";
    loader.inLoader = true;
    noBuild.serverNewest = 0;
    // Rows to compare: a device newer than the target is Newer, and the target is still recorded.
    // It becomes Waiting only when allowOlder is set. With the server down, latest gives
    // ServerUnreachable and target 0. A named build can still be planned without the server.
    const Case cases[] = {
        {"older runs: updated", hub(1, 556), latest, true, FleetState::Waiting, 558},
        {"runs the newest", hub(1, 558), latest, true, FleetState::Current, 558},
        {"newer than the newest", hub(1, 600), latest, true, FleetState::Newer, 558},
        {"newer than a named build", hub(1, 558), named, true, FleetState::Newer, 556},
        {"newer, older allowed", hub(1, 558), namedOlder, true, FleetState::Waiting, 556},
        {"server down, newest asked", hub(1, 556), latest, false, FleetState::ServerUnreachable, 0},
        {"server down, build named", hub(1, 550), named, false, FleetState::Waiting, 556},
        {"unknown to the server", unknown, latest, true, FleetState::UnknownToServer, 0},
        {"no build anywhere", noBuild, latest, true, FleetState::NoBuild, 0},
        {"held by another program", held, latest, true, FleetState::Held, 0},
        {"left in its loader", loader, latest, true, FleetState::InLoader, 0},
        {"not chosen", hub(1, 556), onlyOther, true, FleetState::NotChosen, 0},
    };
    for (const Case& c : cases) {
        // A fresh vector per case, because PlanFleet rewrites the devices in place and can also
        // append records.
        std::vector<FleetDevice> devices = {c.device};
        PlanFleet(devices, c.selection, c.serverReached, FleetPlanFor::Update);
        // The states are compared through FleetStateName so a failure prints readable names.
        EXPECT_EQ(FleetStateName(devices[0].state), std::string(FleetStateName(c.state))) << c.what;
        EXPECT_EQ(devices[0].target, c.target) << c.what;
        EXPECT_FALSE(devices[0].why.empty()) << c.what;
        // A state the plan leaves a device in says why in a category when it fails the run.
        bool waits = devices[0].state == FleetState::Waiting;
        // A failing state must carry a category, and a state that does not fail must carry none.
        // Waiting is taken out of the rule: whatever FleetStateFails says of it, the equality then
        // requires its category to be empty.
        EXPECT_EQ(FleetStateFails(devices[0].state) && !waits, !devices[0].category.empty()) << c.what;
    }
    // A device asked for and not found has a record of its own; --model that matches nothing is named.
    std::vector<FleetDevice> devices = {hub(1, 556)};
    FleetSelection asked;
    asked.devices = {1, 0x77};
    asked.models = {"HubLite2x4", "NoSuch"};
    // Serial 0x77 is asked for but absent, so PlanFleet appends a NotFound record after the
    // present device. In a dry run, the device that would wait is Planned instead.
    PlanFleet(devices, asked, true, FleetPlanFor::DryRun);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].state, FleetState::Planned);
    EXPECT_EQ(devices[1].state, FleetState::NotFound);
    // UnmatchedModels returns the asked models that no device in the list has. HubLite2x4 matches
    // serial 1, so only NoSuch is left.
    EXPECT_EQ(UnmatchedModels(devices, asked), std::vector<std::string>{"NoSuch"});
}

// Round-trip test: a run and one device with every field set is written with ReportJson and parsed
// back with ReadReport. The router value has its top bit set, so it must come back as a full
// unsigned 32-bit number.
TEST(FleetReport, AReportReadsBackAsItWasWritten) {
    FleetRun run;
    run.host = "line-3";
    run.started = "2026-12-14T03:25:25Z";
    run.selection.build = 99528557;
    run.selection.allowOlder = true;
    run.selection.devices = {0x00F1EE01};
    FleetDevice d = hub(0x00F1EE01, 99528556);
    d.router = 0xD272031D;
    d.busAddress = 8;
    d.target = 99528557;
    d.state = FleetState::Updating;
    d.why = "a device's name is not always UTF-8: \xff"; // written replaced, never thrown
    FleetAttempt failed;
    failed.started = "2026-12-14T03:25:30Z";
    failed.seconds = 1.5;
    failed.category = "transfer";
    failed.code = 1;
    // Embedded quotes check that the error text is escaped on writing and restored exactly on
    // reading.
    failed.error = "Update failed \"at\" block 2";
    failed.log = "/var/log/fleet/00F1EE01-1.log";
    // The second attempt is default-constructed, so its empty strings test that unknown values are
    // left out rather than written.
    d.attempts = {failed, FleetAttempt()};
    std::string json = ReportJson(run, {d});
    EXPECT_EQ(json.find("\"\""), std::string::npos) << json; // nothing unknown is written as ""

    FleetRun read;
    std::vector<FleetDevice> devices;
    std::string error;
    // ReadReport fills the run and the device list. On failure it returns false and puts a reason
    // in error.
    ASSERT_TRUE(ReadReport(json, read, devices, error)) << error;
    EXPECT_EQ(read.selection.build, 99528557u);
    EXPECT_TRUE(read.selection.allowOlder);
    EXPECT_EQ(read.selection.devices, run.selection.devices);
    // ended was never set on the written run.
    EXPECT_TRUE(read.ended.empty()); // a run still going, or cut off
    ASSERT_EQ(devices.size(), 1u);
    const FleetDevice& r = devices[0];
    // Updating comes back as written; this is the state the resume merge treats as cut off.
    EXPECT_EQ(r.state, FleetState::Updating);
    EXPECT_EQ(r.router, 0xD272031Du);
    EXPECT_EQ(r.busAddress, 8);
    EXPECT_EQ(r.target, 99528557u);
    ASSERT_EQ(r.attempts.size(), 2u);
    EXPECT_EQ(r.attempts[0].error, failed.error);
    EXPECT_EQ(r.attempts[0].category, "transfer");
    EXPECT_EQ(r.attempts[0].code, 1);
    EXPECT_EQ(r.attempts[0].log, failed.log);

    // Each refused text is checked for a substring of the error, so the wording may add detail
    // around it. Version 1 gets past the version check, since its error is about the command. A
    // serial that is not hex counts as no serial at all.
    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {"", "not JSON"},
        {"[1, 2]", "not JSON"},
        {"{\"schema\": \"other\"}", "not a report of orvane-fleet"},
        {"{\"schema\": \"orvane-fleet-report\", \"schema_version\": 3}", "another schema version"},
        {"{\"schema\": \"orvane-fleet-report\", \"schema_version\": 1, \"command\": \"status\", \"devices\": []}",
         "not the report of an update"},
        {"{\"schema\": \"orvane-fleet-report\", \"schema_version\": 1, \"command\": \"update\", \"devices\": "
         "[{\"serial\": \"nothex!!\", \"state\": \"updated\"}]}",
         "a device without a serial number"},
        {"{\"schema\": \"orvane-fleet-report\", \"schema_version\": 1, \"command\": \"update\", \"devices\": "
         "[{\"serial\": \"00F1EE01\", \"state\": \"flashed\"}]}",
         "device 00F1EE01 has an unknown state"},
    };
    // read, devices and error are reused across cases; only the return value and the error text
    // are checked.
    for (const auto& c : refused) {
        EXPECT_FALSE(ReadReport(c.text, read, devices, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
}

// PlainLine swaps library error names for words. A trailing "[number, name]" becomes the words in
// parentheses, and the number is dropped. A bare name is replaced where it stands. Brackets
// holding no error name are kept.
TEST(FleetErrors, LibraryErrorNamesBecomePlainWordsAndLinesGetACategory) {
    EXPECT_EQ(PlainLine("Update failed at loader INIT: no reply [25, aErrConnection]"),
              "Update failed at loader INIT: no reply (the connection to the device was lost)");
    EXPECT_EQ(PlainLine("Error 18 aErrTimeout while waiting"),
              "Error 18 the device did not answer in time while waiting");
    EXPECT_EQ(PlainLine("a [bracket] stays"), "a [bracket] stays");
    const struct {
        const char* line;
        const char* category;
    } lines[] = {
        {"Device 00F1EE01 is being updated by another process", "busy"},
        {"Failed to connect to module [00F1EE01]", "connection"},
        {"Update failed at firmware block 1 of 2 after 5 tries: PREPARE refused", "transfer"},
        {"Refused: the signature of 99528558.deze does not verify", "signature"},
        {"Something else entirely", "other"},
    };
    // CategoryOf sorts a line by its wording, and "other" takes whatever matches nothing. A
    // bracketed serial, as in the connection line, still counts as connection.
    for (const auto& l : lines)
        EXPECT_EQ(CategoryOf(l.line), l.category) << l.line;
}

TEST(FleetView, LiveLinesFitANarrowTerminalAndPlainLinesSayEachStageOnce) {
    FleetDevice d = hub(0x00F1EE01, 556);
    d.target = 558;
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    {
        // The live view, given a width of 30 columns, redraws its lines in place with escape
        // sequences.
        FleetView live(out, true, 30);
        // Totals takes done, failed, running, then total, as the plain summary lines below show.
        live.Totals(0, 0, 1, 34);
        live.Started(d, 1);
        live.Progress(d, "Transferring firmware block 1 of 2, 65540 bytes to the device", 40);
        // The second call at 80% must redraw the same device's line. The percent leads the line so
        // that cutting to the width removes the stage text first.
        live.Progress(d, "Transferring firmware block 1 of 2, 65540 bytes to the device", 80);
    }
    std::string drawn = text(out);
    // On 30 columns the percent still shows: it comes first.
    EXPECT_NE(drawn.find(" 80%  00F1EE01 HubLite2x4"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("0/34 done, 0 failed, 1 run"), std::string::npos) << drawn; // cut to the width
    fclose(out);
    size_t start = 0;
    // Splits the drawing into lines. Any text after the last newline is not checked.
    for (size_t end; (end = drawn.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = drawn.substr(start, end - start);
        size_t escape;
        while ((escape = line.find('\033')) != std::string::npos)
            line.erase(escape, line.find_first_of("AJ", escape) + 1 - escape); // cursor moves take no column
        if (line.find("update to build") != std::string::npos) continue;       // a permanent line may wrap
        // Every live line stays at 29 characters, one fewer than the 30 columns given.
        EXPECT_LE(line.size(), 29u) << line;
    }
    // CutToColumns counts UTF-8 characters, not bytes: "été" is 5 bytes but 3 columns, so a cut at
    // 3 keeps all of it and drops " 1234".
    EXPECT_EQ(CutToColumns("\xc3\xa9t\xc3\xa9 1234", 3), "\xc3\xa9t\xc3\xa9");

    out = tmpfile();
    ASSERT_NE(out, nullptr);
    {
        // Plain mode writes whole lines with no cursor moves and is given no width.
        FleetView plain(out, false);
        plain.Started(d, 1);
        // The trace of the expected output: -1 prints the stage with no percent. 0 adds nothing.
        // 30 prints as 25%, which is consistent with quarter steps. 100 prints 100%. The new stage
        // arrives with the old 100 still set and prints without a percent.
        plain.Progress(d, "Transferring loader", -1);
        plain.Progress(d, "Transferring loader", 0);
        plain.Progress(d, "Transferring loader", 30);
        plain.Progress(d, "Transferring loader", 100);
        plain.Progress(d, "Starting Load on Device", 100); // the transfer's last percent lingers
    }
    EXPECT_EQ(text(out), "00F1EE01: update to build 558 started\n"
                         "00F1EE01: Transferring loader\n"
                         "00F1EE01: Transferring loader 25%\n"
                         "00F1EE01: Transferring loader 100%\n"
                         "00F1EE01: Starting Load on Device\n");
    fclose(out);

    // Plain lines: the summary each time a device is done, with what is left at the pace so far.
    out = tmpfile();
    ASSERT_NE(out, nullptr);
    {
        FleetView plain(out, false);
        // A summary line is printed only when the done count rises. Nothing is done at first, so
        // no 0/4 line appears. 1/4 prints with the time left at the pace so far. A repeat of 1
        // prints nothing. 4/4 prints, which makes two lines.
        plain.Totals(0, 0, 2, 4);
        plain.Totals(1, 0, 1, 4);
        plain.Totals(1, 0, 2, 4); // nothing more done: no line
        plain.Totals(4, 1, 0, 4);
    }
    std::string summary = text(out);
    EXPECT_EQ(summary.find("0/4"), std::string::npos) << summary;
    // An rfind anchored at position 0 tests that the text starts with the first summary line.
    EXPECT_EQ(summary.rfind("1/4 done, 0 failed, 1 running, 0:0", 0), 0u) << summary;
    EXPECT_NE(summary.find(" left\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\n4/4 done, 1 failed, 0 running, 0:0"), std::string::npos) << summary;
    EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 2) << summary;
    fclose(out);
}

TEST(FleetPlan, AResumedRunFinishesWhatItsJournalLeftAndNeverGuessesWhichLoaderIsWhich) {
    // Journal records: build 556 and target 558, with one attempt when cut off mid-update and none
    // otherwise.
    auto journalled = [](uint32_t serial, FleetState state, const char* transport) {
        FleetDevice d = hub(serial, 556);
        d.transport = transport;
        d.target = 558;
        d.state = state;
        d.attempts.resize(state == FleetState::Updating ? 1 : 0);
        return d;
    };
    FleetDevice loader = hub(0xDEADDEAD, 0);
    loader.inLoader = true;
    loader.transport = "USB";
    FleetSelection latest;

    // One device cut off mid-update and missing, one unit in its loader: that unit is it, and goes first.
    std::vector<FleetDevice> devices = {hub(1, 558), loader};
    PlanFleet(devices, latest, true, FleetPlanFor::Update);
    MergeJournal(devices,
                 {journalled(1, FleetState::Updated, "TCP"), journalled(2, FleetState::NotDone, "TCP"),
                  journalled(3, FleetState::Updating, "USB")},
                 latest);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].serial, 3u);
    EXPECT_EQ(devices[0].state, FleetState::Waiting);
    EXPECT_TRUE(devices[0].resumed);
    EXPECT_EQ(devices[0].attempts.back().category, "interrupted");
    EXPECT_EQ(devices[1].state, FleetState::Updated);  // read again: it runs the journal's target
    EXPECT_EQ(devices[1].build, 556u);                 // before, as the journal has it
    EXPECT_EQ(devices[1].buildAfter, 558u);            // after, as read now
    EXPECT_EQ(devices[2].state, FleetState::NotFound); // 2 is gone from the bus

    // Two devices cut off and missing, one loader: neither is written, the loader stays itself.
    devices = {loader};
    PlanFleet(devices, latest, true, FleetPlanFor::Update);
    MergeJournal(devices, {journalled(3, FleetState::Updating, "USB"), journalled(4, FleetState::Updating, "USB")},
                 latest);
    ASSERT_EQ(devices.size(), 3u);
    for (const FleetDevice& d : devices) {
        EXPECT_FALSE(d.resumed) << d.SerialText();
        EXPECT_NE(d.state, FleetState::Waiting) << d.SerialText();
    }
    EXPECT_EQ(devices[0].state, FleetState::InLoader);
    EXPECT_EQ(devices[1].category, "ambiguous");

    // Cut off, and back on its target by now: its update ended well after the run stopped.
    devices = {hub(5, 558)};
    PlanFleet(devices, latest, true, FleetPlanFor::Update);
    MergeJournal(devices, {journalled(5, FleetState::Updating, "TCP")}, latest);
    EXPECT_EQ(devices[0].state, FleetState::Updated);
    EXPECT_TRUE(devices[0].attempts.back().succeeded);
}

// Nothing the journal says is taken on its word: each device is judged by what it runs now.
TEST(FleetPlan, AResumedRunBelievesTheUnitsNotTheJournal) {
    // The attempt succeeds, and buildAfter is set, only for journal records saying Updated.
    auto journalled = [](uint32_t serial, FleetState state) {
        FleetDevice d = hub(serial, 556);
        d.target = 558;
        d.state = state;
        d.attempts.resize(1);
        d.attempts.back().succeeded = state == FleetState::Updated;
        d.buildAfter = state == FleetState::Updated ? 558 : 0;
        return d;
    };
    // older names 558 and allows going down, so a unit on 600 is planned back to 558 instead of
    // being Newer.
    FleetSelection latest, older;
    older.build = 558;
    older.allowOlder = true;
    struct Case {
        const char* name;
        uint32_t runs;            // what the unit runs now (0: not found)
        FleetState journal;       // what the journal says of it
        FleetSelection selection; // the journal's
        FleetState state;         // what this run makes of it
        const char* says;
    } cases[] = {
        {"said updated, still runs the old build", 556, FleetState::Updated, latest, FleetState::Waiting,
         "the journal says it runs build 558, but it runs build 556; it is updated again"},
        {"said current, runs an older build", 557, FleetState::Current, latest, FleetState::Waiting,
         "but it runs build 557"},
        {"said updated, not found here", 0, FleetState::Updated, latest, FleetState::NotFound,
         "the journal says it runs build 558, but it is not found now"},
        {"put on a newer build by hand since", 600, FleetState::Waiting, latest, FleetState::Newer,
         "runs build 600, newer than build 558: not taken down"},
        {"cut off, newer now", 600, FleetState::Updating, latest, FleetState::Newer, "not taken down"},
        {"newer, older builds allowed by the journal's run", 600, FleetState::Waiting, older, FleetState::Waiting,
         "build 600 to build 558"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FleetDevice> devices;
        // runs of 0 pushes no device, so the journal's device can only come back as NotFound.
        if (c.runs) devices.push_back(hub(7, c.runs));
        PlanFleet(devices, c.selection, true, FleetPlanFor::Update);
        // The merge gets the journal's own selection, the same one the plan used.
        MergeJournal(devices, {journalled(7, c.journal)}, c.selection);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].state, c.state) << FleetStateName(devices[0].state) << ": " << devices[0].why;
        EXPECT_NE(devices[0].why.find(c.says), std::string::npos) << devices[0].why;
        EXPECT_FALSE(devices[0].state == FleetState::Updated) << "never updated on the journal's word";
        // Only a journal record cut off mid-update gets its last attempt marked interrupted.
        if (c.journal == FleetState::Updating) {
            EXPECT_EQ(devices[0].attempts.back().category, "interrupted");
        }
    }
}

// A journal read mid-run tells a live update from a failed one: the attempt
// under way is "running", and nothing else is.
TEST(FleetReport, AnUpdateUnderWayIsRunningNotFailed) {
    FleetDevice live = hub(1, 556), failed = hub(2, 556);
    // live has a failed transfer and then an attempt under way with the state Updating. failed has
    // one failed attempt and waits to be tried again.
    live.target = failed.target = 558;
    live.attempts.resize(2);
    live.attempts[0].category = "transfer";
    live.attempts[0].code = 1;
    live.SetState(FleetState::Updating, "its update runs");
    failed.attempts.resize(1);
    failed.attempts[0].category = "transfer";
    failed.attempts[0].code = 1;
    failed.SetState(FleetState::Waiting, "tried again after the others");
    FleetRun run;
    // A default FleetRun is enough to write a report, and it parses as JSON.
    nlohmann::json report = nlohmann::json::parse(ReportJson(run, {live, failed}));
    // Reports are written at version 2, while ReadReport still takes version 1, as the refused
    // cases above show.
    EXPECT_EQ(report.at("schema_version"), 2);
    const auto& attempts = report.at("devices").at(0).at("attempts");
    EXPECT_EQ(attempts.at(0).at("result"), "failed");
    EXPECT_EQ(attempts.at(1).at("result"), "running");
    EXPECT_FALSE(attempts.at(1).contains("code"));
    // A Waiting device's last attempt stays failed: "running" follows the device's Updating state,
    // not the attempt's place in the list.
    EXPECT_EQ(report.at("devices").at(1).at("attempts").at(0).at("result"), "failed");
    std::vector<FleetDevice> read;
    FleetRun again;
    std::string error;
    // Read back, the running attempt is neither succeeded nor given a category.
    ASSERT_TRUE(ReadReport(report.dump(), again, read, error)) << error;
    EXPECT_FALSE(read[0].attempts[1].succeeded);
    EXPECT_TRUE(read[0].attempts[1].category.empty());
}
