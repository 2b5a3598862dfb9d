// The console display: lines, the progress bar and the spinner, on a
// terminal and through a pipe; and the diagnostic log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "CLI_Display.h"
#include "Log.h"
#include "support/CaptureDisplay.h"

namespace {

// Collects output until 50 ms pass with no data or read returns end of file or an error.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    while (true) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Runs body with standard output pointed at a terminal (or a pipe), and
// returns what it wrote there.
std::string capture(bool terminal, const std::function<void()>& body) {
    // Both ends of the pipe or terminal pair are kept, standard output is pointed at the write end
    // while body runs, and the read end is then drained.
    int readEnd, writeEnd;
    if (terminal) {
        int master, slave;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
        struct termios raw;
        tcgetattr(slave, &raw);
        // Raw mode stops the terminal driver from turning "\n" into "\r\n", so the captured bytes
        // are exactly what the display wrote.
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        readEnd = master;
        writeEnd = slave;
    } else {
        int fds[2];
        if (pipe(fds) != 0) return "pipe failed";
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    // Flushing before the redirect keeps earlier buffered output out of the capture. The flush
    // after body pushes the display's output into the pipe or terminal before stdout is restored.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(writeEnd, STDOUT_FILENO);
    body();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // Closing the write end before draining lets the read end report end of input, so drain stops
    // without waiting longer.
    close(writeEnd);
    std::string text = drain(readEnd);
    close(readEnd);
    return text;
}

} // namespace

TEST(CLIDisplay, ProgressBarOnATerminal) {
    CLI_Display display;
    std::string bar(69, '=');
    struct Case {
        double fraction;
        std::string line;
    } cases[] = {
        {0.0, "\r[>" + std::string(68, ' ') + "] (  0% ) "},
        {0.5, "\r[" + bar.substr(0, 34) + ">" + std::string(34, ' ') + "] ( 50% ) "},
        {1.0, "\r[" + bar + "> ] (100% ) "},
        {1.7, "\r[" + bar + "> ] (100% ) "}, // clamped
        {-0.2, "\r[>" + std::string(68, ' ') + "] (  0% ) "},
    };
    // Fractions above 1 draw as 100% and below 0 as 0%.
    for (const Case& c : cases)
        EXPECT_EQ(capture(true, [&] { display.update_progress(c.fraction, nullptr); }), c.line) << c.fraction;
    // The " (abc) " label takes 7 columns from the bar, so its 69 columns become 62: 31 '=', '>'
    // and 30 spaces.
    EXPECT_EQ(capture(true, [&] { display.update_progress(0.5, "abc"); }),
              "\r (abc) [" + bar.substr(0, 31) + ">" + std::string(30, ' ') + "] ( 50% ) ");
    // A label that leaves no room for the bar still draws a sane line.
    std::string huge(80, 'L');
    // An 80-character label leaves no room, and the bar collapses to "> ".
    EXPECT_EQ(capture(true, [&] { display.update_progress(0.5, huge.c_str()); }), "\r (" + huge + ") [> ] ( 50% ) ");
    EXPECT_EQ(capture(true, [&] { display.display_progress(true); }), "");
    // Hiding the progress clears the line with a carriage return, 88 spaces and another carriage
    // return; showing it prints nothing.
    EXPECT_EQ(capture(true, [&] { display.display_progress(false); }), "\r" + std::string(88, ' ') + "\r");
}

TEST(CLIDisplay, SpinnerCyclesEightFrames) {
    CLI_Display display;
    // Bring the shared counter back to frame 0 whatever ran before.
    std::string first = capture(true, [&] { display.update_spinner(true, nullptr); });
    const std::string frames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    size_t at = 0;
    while (at < 8 && first != "\r " + frames[at] + "      \r")
        ++at;
    ASSERT_LT(at, 8u) << first;
    for (size_t i = 1; i < 16; ++i) {
        // Each call advances one frame, growing to five dots and shrinking again, so i steps
        // through two full cycles.
        std::string expected = "\r (Downloading) " + frames[(at + i) % 8] + "      \r";
        EXPECT_EQ(capture(true, [&] { display.update_spinner(true, "Downloading"); }), expected);
    }
    EXPECT_EQ(capture(true, [&] { display.update_spinner(false, "Downloading"); }), "\r" + std::string(88, ' ') + "\r");
}

// Through a pipe, progress and spinner calls print nothing, and only the message appears, ending
// with a newline.
TEST(CLIDisplay, ThroughAPipeOnlyLinesAppear) {
    CLI_Display display;
    std::string out = capture(false, [&] {
        display.display_progress(true);
        display.update_progress(0.5, nullptr);
        display.update_spinner(true, "Downloading");
        display.update_spinner(false, nullptr);
        display.display_progress(false);
        display.message(UpdaterDisplayInterface::Info, "line %d", 1);
    });
    EXPECT_EQ(out, "line 1\n");
}

TEST(DisplayInterface, MessagesAreCutAndCanBeMuted) {
    CaptureDisplay display;
    std::string big(5000, 'x');
    display.message(UpdaterDisplayInterface::Info, "%s", big.c_str());
    ASSERT_EQ(display.info.size(), 1u);
    // A 5000-character message is cut to 2047 characters.
    EXPECT_EQ(display.info[0], std::string(2047, 'x'));
    display.message(UpdaterDisplayInterface::Error, "bad %s", "thing");
    EXPECT_EQ(display.errors, std::vector<std::string>{"bad thing"});
    // Muting drops message() calls of both kinds, but info_message and spinner updates are still
    // recorded.
    display.mute_messages(true);
    display.message(UpdaterDisplayInterface::Error, "hidden");
    display.message(UpdaterDisplayInterface::Info, "hidden");
    display.info_message("direct");
    display.update_spinner(true, nullptr);
    EXPECT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.info.back(), "direct");
    EXPECT_EQ(display.spinner.size(), 1u);
}

TEST(LogTest, PackagesFilterAndLinesAreCut) {
    FILE* sink = tmpfile();
    ASSERT_NE(sink, nullptr);
    Log::SetOutput(sink);
    // All packages are off, so the Updater line is dropped, while package 0 is always written.
    Log::DeactivatePackage(~0u);
    Log::log(DEBUG_Updater, "hidden\n");
    Log::log(0, "always:");
    Log::ActivatePackage(DEBUG_Network);
    // DEBUG_Network_0x10 is a separate package bit, so enabling DEBUG_Network does not show it.
    Log::log(DEBUG_Network_0x10, "0x10 is another package\n");
    Log::log(DEBUG_Network, "net %d\n", 7);
    std::string big(3000, 'y');
    // A 3000-character line is cut to 2047 characters.
    Log::log(DEBUG_Network, "%s", big.c_str());
    Log::DeactivatePackage(DEBUG_Network);
    Log::log(DEBUG_Network, "gone\n");
    Log::SetOutput(nullptr);
    // Once the output is reset to nullptr, nothing more reaches the sink.
    Log::log(0, "nowhere\n");

    fflush(sink);
    rewind(sink);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, sink)) > 0)
        text.append(buffer, n);
    fclose(sink);
    // "always:" has no newline, so "net 7" follows it on the same line.
    EXPECT_EQ(text, "always:net 7\n" + std::string(2047, 'y'));
}
