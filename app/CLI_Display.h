/*
 * CLI_Display: the console display. Information lines go to standard output,
 * error lines to standard error; the progress bar and the spinner are drawn
 * only when standard output is a terminal.
 */
#ifndef APP_CLI_DISPLAY_H
#define APP_CLI_DISPLAY_H

#include "UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
  public:
    // Switches standard output and error to unbuffered so lines interleave in order.
    CLI_Display();

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool show, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;
};

#endif
