/*
 * Usage: version line, notice line and usage texts of the command line.
 */
#ifndef APP_USAGE_H
#define APP_USAGE_H

class UpdaterDisplayInterface;

extern const char* const kUpdaterName;
extern const char* const kUpdaterVersion;
extern const char* const kDefaultServerHost;
extern const char* const kDefaultServerURL;

namespace cli {

// "Updater (Version: ...)" as an information line.
void _display_app_version(UpdaterDisplayInterface& display);
// The one-line notice shown with the usage.
void _display_notice(UpdaterDisplayInterface& display);
// Written straight to standard error: the short usage, then with full the
// parameter block, the extended block (when extended) and the sample block.
void _display_usage(bool extended, bool full);

} // namespace cli

#endif
