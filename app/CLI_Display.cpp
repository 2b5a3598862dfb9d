/*
 * CLI_Display: console lines, progress bar and spinner.
 */
#include "CLI_Display.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char kBar[] = "=====================================================================";
const int kBarWidth = 69;
const int kClearWidth = 88;
const char* const kFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
uint8_t s_frame = 0; // spinner frame, shared by every wait of the run

static_assert(sizeof kBar - 1 == kBarWidth, "bar text is 69 characters");

bool drawing() {
    return isatty(STDOUT_FILENO) == 1;
}

void clearLine() {
    printf("\r%*s\r", kClearWidth, " ");
}

// A program that runs Updater for its own display (orvane-fleet) names a
// descriptor in ORVANE_PROGRESS_FD: progress goes there too, as lines
// ("begin", "percent N", "end"), whatever standard output is. -1: none.
int progressDescriptor() {
    static const int fd = [] {
        const char* text = getenv("ORVANE_PROGRESS_FD");
        if (!text || !*text) return -1;
        char* end = nullptr;
        long value = strtol(text, &end, 10);
        return *end == '\0' && value > 2 && value < 1024 ? static_cast<int>(value) : -1;
    }();
    return fd;
}

int s_lastPercent = -1; // the last percent written to the progress descriptor

void reportProgress(const char* line) {
    int fd = progressDescriptor();
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, strlen(line));
    (void)ignored;
}

} // namespace

CLI_Display::CLI_Display() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool show) {
    reportProgress(show ? "begin\n" : "end\n");
    s_lastPercent = -1;
    if (!drawing()) return;
    if (!show) clearLine();
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!(fraction >= 0.0)) fraction = 0.0; // also catches NaN
    if (fraction > 1.0) fraction = 1.0;
    if (static_cast<int>(100.0 * fraction) != s_lastPercent) {
        s_lastPercent = static_cast<int>(100.0 * fraction);
        char line[32];
        snprintf(line, sizeof line, "percent %d\n", s_lastPercent);
        reportProgress(line);
    }
    if (!drawing()) return;
    int width = kBarWidth;
    if (label) width -= static_cast<int>(strnlen(label, kBarWidth)) + 4;
    if (width < 0) width = 0;
    int filled = static_cast<int>(width * fraction);
    int percent = static_cast<int>(100.0 * fraction);
    // When the bar is full the blank field would be -1 wide, which printf shows as one blank.
    int blanks = width - filled - 1;
    if (blanks < 0) blanks = 1;
    if (label)
        printf("\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBar, blanks, "", percent);
    else
        printf("\r[%.*s>%*s] (%3d%% ) ", filled, kBar, blanks, "", percent);
}

void CLI_Display::update_spinner(bool show, const char* label) {
    if (!drawing()) return;
    if (!show) {
        clearLine();
        return;
    }
    const char* frame = kFrames[s_frame];
    if (label)
        printf("\r (%s) %s      \r", label, frame);
    else
        printf("\r %s      \r", frame);
    s_frame = static_cast<uint8_t>((s_frame + 1) % 8);
}

void CLI_Display::info_message(const char* text) {
    printf("%s\n", text);
}

void CLI_Display::error_message(const char* text) {
    fprintf(stderr, "%s\n", text);
}
