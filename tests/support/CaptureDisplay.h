/*
 * CaptureDisplay: a display that records every call, for tests of code that
 * reports through UpdaterDisplayInterface.
 */
#ifndef TESTS_CAPTUREDISPLAY_H
#define TESTS_CAPTUREDISPLAY_H

#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

class CaptureDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool show) override { progress.push_back(show ? "show" : "hide"); }
    void update_progress(double fraction, const char*) override { progress.push_back(std::to_string(fraction)); }
    void update_spinner(bool show, const char* label) override {
        spinner.push_back(std::string(show ? "+" : "-") + (label ? label : ""));
    }
    void info_message(const char* text) override { info.emplace_back(text); }
    void error_message(const char* text) override { errors.emplace_back(text); }

    std::vector<std::string> info;     // information lines, in order
    std::vector<std::string> errors;   // error lines, in order
    std::vector<std::string> progress; // display_progress and update_progress calls
    std::vector<std::string> spinner;  // update_spinner calls
};

#endif
