/*
 * Upgrade: the device side of the upgrade protocol (command 95), with a
 * flash model and faults to inject.
 *
 * The module runs its application until INIT; from then on the loader blocks
 * it receives (PREPARE, DATA, SUM) go to loader RAM, and LOAD starts that
 * loader. The running loader takes firmware pieces (PREPARE, DATA or one
 * byte-array UEI on option 10, SUM, WRITE) into flash, and REBOOT starts the
 * application again, which drops the module off its link for a moment
 * (modules behind a router stay, their router's link is not theirs).
 *
 * A firmware image can tell the simulated module who it is: a 16-byte record
 * in flash at kIdentityAddress ("OVFW", major, minor, patch, 0, build u32
 * little-endian, 4 bytes zero). After REBOOT the module reports that version
 * and build (deze-tool's "identity" option writes the record).
 *
 * Faults (names as the command line and the control socket take them). The
 * DATA, SUM, PREPARE and WRITE faults count only requests to the running
 * loader (the firmware stage), so they never hit the loader upload:
 *   drop-data:K        the K-th DATA from now gets no reply and is lost
 *   wrong-count:K      the K-th DATA from now is acknowledged one byte short and discarded
 *   bad-sum:N          the next N SUM replies carry a wrong sum
 *   refuse-prepare:N   the next N PREPAREs are refused (status 1); N=0: all of them
 *   refuse-write:N     the next N WRITEs are refused (status 1); N=0: all of them
 *   loader-bad-sum:N   the next N SUM replies of the loader upload carry a wrong sum
 *   short-init         INIT is answered with five data bytes
 *   load-drop:S        LOAD is answered, then the module drops off for S seconds
 *   load-vanish:S      LOAD is not answered; the module drops off for S seconds and
 *                      answers it when a host connects again
 *   load-drop-hold     LOAD is answered, then a USB module drops off until the control
 *                      socket's replug brings it back (a test waits for the host's step)
 *   load-drop-after:M[:A]  LOAD is answered; M ms later the module drops off for A ms
 *                      (default 1000), as a loader that starts on its own clock
 *   deaddead           with load-drop, load-vanish or load-drop-after: a USB module
 *                      comes back as DEADDEAD
 *   late:KIND:N:M      the N-th request of KIND (init, data, load, prepare, sum, write)
 *                      from now is answered M ms late, and nothing is read meanwhile
 *                      (a module busy with its flash); N=0: every one
 *   reboot-ms:M        after REBOOT the module is away M ms (instead of its setting)
 *   load-silent        LOAD is never answered (the loader starts all the same)
 *   stay-after-reboot  the module never drops off after REBOOT
 *   boot-fallback      after REBOOT the module runs the firmware it ran before (its boot
 *                      check refused the new image, as a dual-bank part falls back)
 *   none               clears every fault
 */
#ifndef SIM_UPGRADE_H
#define SIM_UPGRADE_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct Packet;
class SimModule;

struct UpgradeSettings {
    uint16_t blockSize = 2048;      // announced in PREPARE replies; 0 is announced as it is
    bool ueiData = false;           // takes firmware pieces as byte arrays on option 10
    bool pooled = false;            // announces pooled packets (protocol features bit 31)
    uint32_t loadBase = 0x20000000; // reported by INIT
    int rebootMs = 1500;            // how long a directly attached module is away after REBOOT
    bool startsInLoader = false;    // a live loader: takes firmware from the start, no INIT or LOAD
    bool anonymousLoader = false;   // its loader answers the serial-number query as DEADDEAD (no serial
                                    // number programmed where the loader looks), and a USB module shows
                                    // DEADDEAD while its loader runs
};

// What the module runs.
struct RunningFirmware {
    uint8_t major = 0, minor = 0;
    uint32_t patch = 0;
    uint32_t build = 0;
};

// Contiguous stretches of memory: start address -> bytes.
typedef std::map<uint32_t, std::vector<uint8_t>> Segments;

class Upgrade {
  public:
    static constexpr uint32_t kIdentityAddress = 0x100;

    explicit Upgrade(const UpgradeSettings& settings);

    // One request of command 95 addressed to the module.
    void Handle(SimModule& module, const Packet& request);
    // Sent to a host right after it connects (the answer to a LOAD that came before the drop).
    std::vector<uint8_t> TakeAnnouncement();

    // The module starts again from power-up (a live loader: in its loader); flash is kept.
    void Restart();
    // "drop-data:3", "none", ...; false with a reason for a name it does not know.
    bool SetFault(const std::string& fault, std::string& error);

    Segments Flash() const;
    Segments LoaderRam() const;
    bool LoaderRunning() const;
    // Whether the loader answers as DEADDEAD (see UpgradeSettings), and a change of it at run time.
    bool AnonymousLoader() const;
    void SetAnonymousLoader(bool anonymous);
    int Reboots() const;
    // Counts of requests by sub-command (0 INIT ... 6 REBOOT, 10 byte-array data).
    std::map<int, int> Requests() const;

    // Called when the module is to leave its link for a while: after afterMs,
    // milliseconds away, and the USB serial string it comes back under ("" for its own).
    typedef std::function<void(int ms, const std::string& comeBackAs, int afterMs)> DropOff;
    void SetDropOff(DropOff dropOff);
    // Called after REBOOT with the identity found in flash.
    typedef std::function<void(const RunningFirmware&)> Adopt;
    void SetAdopt(Adopt adopt);

  private:
    enum class Stage { Application, LoaderUpload, LoaderRunning };
    struct Faults {
        int dropData = 0;      // countdown to the DATA whose reply is dropped, 0 none
        int wrongCount = 0;    // countdown to the DATA acknowledged short, 0 none
        int badSum = 0;        // SUM replies still to falsify
        int loaderBadSum = 0;  // the same, during the loader upload
        int refusePrepare = 0; // PREPAREs still to refuse, -1 all
        int refuseWrite = 0;   // WRITEs still to refuse, -1 all
        bool shortInit = false;
        int loadDropSeconds = -1; // load-drop or load-vanish: seconds away, -1 none
        bool loadHold = false;    // load-drop-hold: away until replugged
        bool loadVanish = false;  // the LOAD answer waits for the next host
        bool deadDead = false;
        bool loadSilent = false;
        bool stayAfterReboot = false;
        bool bootFallback = false;
        int loadDropAfterMs = -1; // load-drop-after: the drop's delay after the LOAD answer, -1 none
        int awayAfterLoadMs = 0;  // load-drop-after: how long the module is away
        int lateSub = -1;         // late: the sub-command answered late, -1 none
        int lateCountdown = 0;    // the late one is the countdown's last; 0: every one
        int lateMs = 0;           // how late
        int rebootMs = -1;        // reboot-ms: time away after REBOOT, -1 the setting's
    };

    // How late to answer this request of sub-command sub (0: at once); counts it down.
    int TakeLate(int sub);

    void Data(SimModule& module, const Packet& request, const uint8_t* bytes, size_t count, bool uei, int lateMs);
    static void Store(Segments& memory, uint32_t address, const std::vector<uint8_t>& bytes);
    bool ReadIdentity(RunningFirmware& firmware) const;

    UpgradeSettings m_settings; // fixed at start but for anonymousLoader (under m_lock)
    mutable std::mutex m_lock;  // guards everything below
    Stage m_stage = Stage::Application;
    uint32_t m_address = 0;           // load address of the prepared block
    uint32_t m_offset = 0;            // bytes of the block committed so far
    std::vector<uint8_t> m_piece;     // bytes received since the last SUM (loader) or WRITE (firmware)
    std::vector<uint8_t> m_ueiUpload; // a byte array arriving in chunks
    Segments m_flash;                 // what WRITE committed
    Segments m_loaderRam;             // the loader blocks of the last upload
    bool m_loaderStarted = false;     // LOAD started the loader in loader RAM
    int m_reboots = 0;
    std::map<int, int> m_requests;
    std::vector<uint8_t> m_announcement; // for the next host, or empty
    Faults m_faults;
    DropOff m_dropOff; // null: the module cannot leave its link (behind a router)
    Adopt m_adopt;
};

} // namespace sim

#endif
