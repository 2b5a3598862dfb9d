/*
 * Parameters: the parsed command line, and the command bit set.
 */
#ifndef APP_PARAMETERS_H
#define APP_PARAMETERS_H

#include <cstdint>
#include <string>

// One bit per command option.
enum COMMANDS : uint32_t {
    CMD_DISCOVER = 0x1,       // -D
    CMD_UPDATE = 0x2,         // -U
    CMD_LIST_BUILDS = 0x4,    // -B
    CMD_GET = 0x8,            // -G
    CMD_INFO = 0x10,          // -I (counts as a command, nothing runs)
    CMD_CHECK = 0x20,         // -C (counts as a command, nothing runs)
    CMD_FINGERPRINT = 0x40,   // -N
    CMD_Z = 0x80,             // -Z (counts as a command, nothing runs)
    CMD_JWT = 0x100,          // -J
    CMD_LIST_LOCAL = 0x200,   // -L
    CMD_HELP = 0x80000000u,   // -h, -H, --help
    CMD_ANY_COMMAND = 0x307FF // what counts as "a command was given"
};

class CommandsClass {
  public:
    void Set(uint32_t bit) { m_bits |= bit; }
    // True when any bit of the mask is set.
    bool IsSet(uint32_t mask) const { return (m_bits & mask) != 0; }
    uint32_t Bits() const { return m_bits; }

  private:
    uint32_t m_bits = 0;
};

const uint32_t kTransportRecover = 0xFF;
const uint32_t kDefaultSerialNumber = 0xDEADDEAD; // what a live loader reports

struct Parameters {
    CommandsClass commands;
    uint32_t serial = 0;                 // -d, 0 when none
    uint32_t router = 0;                 // -r, 0 when none
    uint32_t transport = 1;              // 1 USB, 2 TCP/IP, 0xFF recovery, 0 invalid -t
    bool transportGiven = false;         // any -t
    std::string serialPort;              // -s
    uint32_t baudRate = 115200;          // -o
    uint8_t moduleAddress = 0;           // no option sets it
    std::string firmwareFile;            // -f
    std::string historyMessage;          // -l (no command reads it)
    std::string build;                   // -b: empty, or a build number in decimal
    bool buildGiven = false;             // -b was given (not a build -G found)
    bool echo = false;                   // -e (no command reads it)
    std::string serverURL;               // -u
    bool nFlag = false;                  // -n (no command reads it)
    std::string storeRoot;               // -i
    std::string programName;             // last component of the first word
    std::string homeDirectory;           // read when the store root is resolved
    std::string logMode = "a+";          // no command reads it
    std::string logFile = "Updater.log"; // -k (no command reads it)
    bool override = false;               // -OVERRIDE
    bool allowUnsigned = false;          // -UNSIGNED: an image without a signature may be flashed
    std::string trustFile;               // -TRUST: a maker's public key trusted for this run
    bool ueiBytesLoad = true;            // -m
    uint32_t logPackages = 0;            // last -X value
    bool logPackagesGiven = false;
    bool helpRequested = false;

    Parameters();
};

#endif
