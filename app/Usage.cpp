/*
 * Usage: the version line, the notice line and the usage texts. The usage
 * blocks are written byte for byte as users and scripts know them, trailing
 * blanks included.
 */
#include "Usage.h"

#include <cstdio>

#include "UpdaterDisplayInterface.h"

// The program name, printed by both the version line and the short usage; kShortUsage takes it for
// its single %s.
const char* const kUpdaterName = "Updater";
// Printed in parentheses after kUpdaterName by _display_app_version, as the text it holds,
// unchanged.
const char* const kUpdaterVersion = "Version: 2.12.0 Dec  4 2025";
// Declared extern in Usage.h, so other files share this one definition instead of keeping their
// own copy of the host.
const char* const kDefaultServerHost = "updates.tavrin.example";
// Like kDefaultServerHost, it has external linkage through Usage.h; the full URL of the default
// update server.
const char* const kDefaultServerURL = "https://updates.tavrin.example/cgi/u";

namespace {

// This is a printf format, not plain text: its only conversion is %s, filled with kUpdaterName.
// Any literal percent sign added here must be written %%, or fprintf would read it as a
// conversion. The leading and trailing newlines keep a blank line before it and between it and the
// block that follows.
const char kShortUsage[] =
    "\nApplication Usage:\n%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n    [-d "
    "serial_num]\n    [-t transport] [-r router_serial]\n    [-s serial_port] [-o baud_rate]\n\n  "
    "Orvane Update and Maintenance Application\n    -H -h or --help for full usage information.\n\n";

// Written with fputs, so nothing in it is read as a format and percent signs would print as they
// stand. No newline is added after it, so the block ends with its own blank line to stay apart
// from the next one.
const char kParameterBlock[] = "  Parameters to commands:\n"
                               "     -i <tavrin_directory>  - The Tavrin directory used for storage of \n"
                               "                                firmware files. [Default: ~/.tavrin ].\n"
                               "     -b <build number>        - Build version of the firmware to transfer.\n"
                               "                                [Default: latest version available].\n"
                               "     -d <device>              - Device serial number of the device to access.\n"
                               "     -t <transport type>      - communications method [USB,TCP,RECOVER].\n"
                               "     -f <deze file>           - Firmware file to be transferred to device.\n"
                               "     -r <router serial>       - indirect connection through router device\n"
                               "     -s <serial port>         - name of serial port to use for recovery\n"
                               "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,\n"
                               "                                19200, 38400, 57600, 115200, 230400)\n"
                               "  Commands:\n"
                               "     -B                       - list the Builds available for given device.\n"
                               "\n"
                               "     -L                       - list the local Builds available for given device.\n"
                               "\n"
                               "     -D                       - Discover devices that are currently connected.\n"
                               "\n"
                               "     -G                       - Get build file from the Tavrin server and\n"
                               "                                store on local machine for download to device.\n"
                               "                                Must specify a specific device [\"-d\" option].\n"
                               "                                Default is to obtain the latest build for the\n"
                               "                                given device, override with \"-b\" option.\n"
                               "\n"
                               "     -U                       - Update the firmware on device specified.\n"
                               "                                Must specify a specific device [\"-d\" option].\n"
                               "                                Default is to download the latest build for the\n"
                               "                                given device, override with \"-b\" option or\n"
                               "                                specify specific DEZE file using \"-f\" option.\n"
                               "     -J                       - Get a JWT containing the devices software features\n"
                               "     -H or -h                 - Display extended usage information.\n"
                               "\n";

// Printed only when both full and extended are set, between the parameter block and the sample
// block. The -X masks listed are text only: nothing in this file parses them.
const char kExtendedBlock[] = "  Extended Parameters:\n"
                              "     -e                       - echoing of bytes enabled during recovery.\n"
                              "\n"
                              "     -m                       - Attemps to use UEIBytes for faster loading\n"
                              "     -l 'log message'         - message to place in device history log\n"
                              "     -k <filename>            - log messages written into given filename\n"
                              "                                Default:[APP.log]\n"
                              "     -u <host:port>           - The hostname and port of the update server\n"
                              "                                Default: updates.tavrin.example:port\n"
                              "  Extended Commands:\n"
                              "     -I                       - View stored device information.\n"
                              "                                Must either use DISCOVER command [\"-D\"] or\n"
                              "                                specify a specific device [\"-d\" option].\n"
                              "\n"
                              "     -OVERRIDE                - Override the model checks for DEZE firmware files.\n"
                              "                                This option should only be used when authorized by\n"
                              "                                Tavrin development engineers.\n"
                              "\n"
                              "     -N                       - Get fingerprint from a device, requires -s\n"
                              "\n"
                              "     -X <BIT_MASK>            - Bitmask for Logging\n"
                              "                                DEBUG_Updater       0x00000001\n"
                              "                                DEBUG_History       0x00000002\n"
                              "                                DEBUG_Attributes    0x00000004\n"
                              "                                DEBUG_DezeFile      0x00000008\n"
                              "                                DEBUG_Network       0x00000010\n"
                              "                                DEBUG_ServerComm    0x00000020\n"
                              "\n"
                              "                                DEBUG_Network       0x00000100\n"
                              "                                DEBUG_Network_SR    0x00000200\n"
                              "                                DEBUG_Network_FIRM  0x00000400\n"
                              "\n"
                              "                                DEBUG_NXPSerial     0x00001000\n"
                              "                                DEBUG_NXPSerial_E   0x00002000\n"
                              "                                DEBUG_NXPSerial_SR  0x00004000\n"
                              "\n"
                              "                                DEBUG_APP           0x00010000\n"
                              "\n"
                              "                                DEBUG_iMXSerial     0x10000000\n"
                              "\n"
                              "     -C                       - Check the given DEZEFILE\n"
                              "\n";

// The last block of the full usage. It is printed whether or not extended is set, and like the
// other blocks it goes through fputs, so it carries its own trailing blank line.
const char kSampleBlock[] =
    " Sample usage:\n"
    "\n"
    "-D                             Discover all devices connected by either USB or TCPIP.\n"
    "                               Records the device information into the settings for that device.\n"
    "\n"
    "-D -t USB                      Discover all the devices connected by USB. Records the\n"
    "                               device information into the settings for that device.\n"
    "\n"
    "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)\n"
    "\n"
    "-G -d 40F5849A                 Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific device directory.\n"
    "\n"
    "-U -d 40F5849A                 Update the firmware on the specific device.\n"
    "                               Without other options, this command will try to locate\n"
    "                               the latest firmware version to be used for updating the device.\n"
    "\n"
    "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.\n"
    "                               Downloads the firmware file into the updater's specific\n"
    "                               device directory with the build number as the filename.\n"
    "\n"
    "-G -U -d 40F5849A              Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific\n"
    "                               device directory. After download, update the firmware\n"
    "                               using the latest release.\n"
    "\n"
    "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface\n"
    "                               in communicating with the device to install the latest firmware.\n"
    "\n"
    " Sample usage for network discovery and updates:\n"
    "\n"
    "-D -r D272031D                 Discover all devices connected to the I2C Orvane network\n"
    "                               of the given routing device D272031D.\n"
    "\n"
    "-G -U -d 2181F0EE -r D272031D\n"
    "                               Get and Update to the latest firmware for device 2181F0EE\n"
    "                               indirectly through routing device D272031D.\n"
    "\n";

} // namespace

// Goes through the display interface rather than straight to standard error, so where the line
// ends up depends on the UpdaterDisplayInterface passed in.
void cli::_display_app_version(UpdaterDisplayInterface& display) {
    // The format has two %s: the first takes kUpdaterName, the second kUpdaterVersion, giving
    // "name (version text)".
    display.message(UpdaterDisplayInterface::Info, "%s (%s)", kUpdaterName, kUpdaterVersion);
}

void cli::_display_notice(UpdaterDisplayInterface& display) {
    // The fixed text is passed as the format itself, so a percent sign added to it would be read
    // as a conversion.
    display.message(UpdaterDisplayInterface::Info,
                    "Copyright (c) 2025 Tavrin. Orvane firmware update and maintenance tool.");
}

// The flags choose the blocks. full false gives the short usage alone, whatever extended is. full
// without extended gives short, parameters, samples. Both set gives short, parameters, extended,
// samples. The output bypasses the display interface and always goes to stderr, so nothing is
// written on stdout.
void cli::_display_usage(bool extended, bool full) {
    fprintf(stderr, kShortUsage, kUpdaterName);
    // Returning here is why extended has no effect without full.
    if (!full) return;
    // fputs adds no newline of its own, so the spacing between blocks comes only from the newlines
    // inside the texts.
    fputs(kParameterBlock, stderr);
    // The extended block must sit between the parameters and the samples, so this line cannot move
    // below the next one.
    if (extended) fputs(kExtendedBlock, stderr);
    fputs(kSampleBlock, stderr);
}
