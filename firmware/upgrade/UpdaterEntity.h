/*
 * UpdaterEntity: the host side of a device's upgrade protocol (command 95).
 *
 * A device replaces its firmware in two stages: the host sends a small
 * loader (INIT, then per block PREPARE, DATA, SUM) and starts it (LOAD); the
 * running loader then takes the firmware piece by piece (PREPARE, then per
 * piece DATA or one byte-array UEI, SUM, WRITE) and reboots into it (REBOOT).
 * Each operation sends one request and checks its reply; the flows decide
 * the order and the retries. Every step is logged under DEBUG_Network_FIRM.
 *
 * A device busy with its flash may answer after the host stopped waiting.
 * So that such a late reply costs one try and is never taken for the answer
 * to a later request, every request first drops what earlier ones left
 * queued, and a reply is taken only in its own shape (status replies: 2 or 3
 * data bytes for WRITE, 4 to 6 for PREPARE, 7 or more for SUM).
 */
#ifndef FIRMWARE_UPDATERENTITY_H
#define FIRMWARE_UPDATERENTITY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "Entity.h"
#include "Module.h"

class UpdaterDisplayInterface;

#define cmdUPGRADE 95
#define val_UPGRADE_INIT 0
#define val_UPGRADE_DATA 1
#define val_UPGRADE_LOAD 2
#define val_UPGRADE_PREPARE 3
#define val_UPGRADE_SUM 4
#define val_UPGRADE_WRITE 5
#define val_UPGRADE_REBOOT 6
#define val_UPGRADE_STATUS 7
#define val_UPGRADE_DATA_UEI 10

class UpdaterEntity : public Tavrin::Orvane::EntityClass {
  public:
    // Payload bytes of one DATA packet: what fits after the command and sub-command.
    static constexpr size_t kChunk = 26;
    // Re-sends of one DATA chunk whose acknowledgement names another count.
    static constexpr int kMaxResends = 5;
    // How long a directly attached device may take to drop its link after REBOOT.
    static constexpr int kRebootDropMs = 30000;

    UpdaterEntity() = default;
    ~UpdaterEntity() override = default;

    void init(Tavrin::Orvane::Module* module, uint8_t index, bool checkSum, bool indirect);

    aErr LoaderInit();
    // data: a loader or firmware block, its 4-byte big-endian load address first.
    aErr TransferPrepare(const uint8_t* data, size_t length, uint8_t flags, uint16_t* blockSize);
    aErr LoaderTransfer(const uint8_t* data, size_t length);
    aErr LoaderStart();
    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();
    aErr FirmwareTransfer(const uint8_t* data, size_t length, uint16_t blockSize, UpdaterDisplayInterface& display);
    aErr FirmwareWrite(uint16_t count);
    aErr LoaderReboot(UpdaterDisplayInterface& display);

    bool UEIDataSupported() const { return ueiDataSupported; }
    // What the last failed operation met, for the user ("SUM not answered", ...).
    const std::string& LastFailure() const { return m_failure; }
    // The bound on the wait after REBOOT (tests shorten it).
    void SetRebootDropLimit(int ms) { m_rebootDropMs = ms; }

  private:
    aErr _block_transfer(const uint8_t* data, size_t length, uint32_t* counter);
    aErr _block_transfer_uei_helper(const uint8_t* data, size_t length, uint32_t* counter, uint32_t* sum);
    aErr _reconnect(int delayMs);
    // Sends one request of the protocol: 95, the sub-command, then the bytes given.
    aErr send(uint8_t sub, const uint8_t* bytes = nullptr, uint8_t count = 0);
    // Awaits the reply that starts 95, sub (1000 ms) and has minLength to
    // maxLength data bytes; length: its data bytes.
    aErr await(uint8_t sub, uint8_t* reply, uint8_t* length, uint8_t minLength = 0, uint8_t maxLength = 255);
    // Records what failed and returns err.
    aErr fail(aErr err, const char* format, ...) __attribute__((format(printf, 3, 4)));

    Tavrin::Orvane::Module* module = nullptr; // the device being upgraded; not owned
    bool checkSum = true;                     // compare the device's sum after every transfer
    bool indirect = false;                    // reached through a router: REBOOT does not wait for a drop
    bool ueiDataSupported = false;            // data go as one byte-array UEI on option 10
    int m_rebootDropMs = kRebootDropMs;       // bound on the wait for the link to drop after REBOOT
    std::string m_failure;                    // what the last failed operation met
};

#endif
