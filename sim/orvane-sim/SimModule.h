/*
 * SimModule: one simulated Orvane module, the device side of a link.
 *
 * It takes the host's packets from whatever transport carries them (a TCP
 * connection, a packetized serial line), answers the magic packet with its
 * module address, honours route requests, sends heartbeats when asked and
 * checks the host's answers, and hands every other packet addressed to it to
 * the handler registered for its command byte. Everything it receives is
 * recorded, so tests can see exactly what the host sent.
 */
#ifndef SIM_SIMMODULE_H
#define SIM_SIMMODULE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Scheduler.h"
#include "Storage.h"
#include "Streamer.h"
#include "Upgrade.h"

namespace sim {

struct Packet {
    uint8_t address = 0;
    std::vector<uint8_t> data;
    bool operator==(const Packet& other) const { return address == other.address && data == other.data; }
};

std::string Describe(const Packet& packet); // "06 02 00 03"

// Tcp: a TCP listener. Serial: a packetized serial line (COBS) on a pseudo-terminal.
// Usb: a device on the simulator's virtual USB bus. Kernel: the raw link bytes on a
// pseudo-terminal, as the node of the maker's USB kernel driver carries them.
enum class Transport { Tcp, Serial, Usb, Kernel };

struct UsbFace {
    uint16_t vendor = 0x24FF;    // the maker's vendor id
    int32_t product = -1;        // product id; -1: the model code (bit 15 clear)
    std::string serialText;      // the serial-number string; "": "%08X" of the serial number
    uint16_t outMaxPacket = 512; // bulk OUT max packet size
    uint16_t inMaxPacket = 512;  // bulk IN max packet size
    bool portNamed = true;       // false: the host cannot tell its port (as behind some hubs and hosts)
};

struct ModuleDescription {
    uint32_t serial = 0;           // serial number
    uint8_t model = 0;             // model code
    uint8_t address = 2;           // module address (even)
    uint8_t major = 2, minor = 10; // firmware version
    uint32_t patch = 0;
    uint32_t build = 0; // firmware build
    std::string name;   // the device name
    Transport transport = Transport::Tcp;
    uint16_t tcpPort = 0;                   // 0: any free port
    std::string bindAddress = "127.0.0.1";  // where the TCP listener listens
    bool refuseConnections = false;         // a device held by another program: every connection is refused
    UsbFace usb;                            // how a USB module shows itself on the bus
    UpgradeSettings upgrade;                // its side of the upgrade protocol
    std::vector<std::string> faults;        // upgrade faults set at start ("drop-data:3")
    bool hasFingerprint = false;            // the chip's words below are given (a live loader's ROM)
    uint32_t fingerprint[4] = {0, 0, 0, 0}; // the chip's words: sub-index j answers word 3 - j; without
                                            // hasFingerprint, words made from the serial number
    bool chipId = true;                     // answers system option 39 with the chip's words (false:
                                            // a firmware that does not report them)
    std::string rebootAs;                   // USB: the serial string it comes back under after REBOOT
    std::vector<StreamSource> streams;      // UEIs it can stream
    struct SlotContents {
        uint8_t store, slot;
        uint16_t capacity;
        std::string text;
    };
    std::vector<SlotContents> slots;                      // store slots it holds at start
    std::vector<std::pair<uint8_t, std::string>> factory; // factory records it holds at start
};

class SimModule;

// Answers one packet addressed to the module: replies go through module.Send.
typedef std::function<void(SimModule& module, const Packet& request)> Handler;

class SimModule {
  public:
    explicit SimModule(ModuleDescription description);

    const ModuleDescription& Description() const { return m_description; }
    // The version and build it reports: the description's until an update replaces them.
    RunningFirmware Firmware() const;
    void SetFirmware(const RunningFirmware& firmware);
    sim::Upgrade& Upgrader() { return *m_upgrade; }
    sim::Storage& Stores() { return m_storage; }
    sim::Streamer& Streams() { return *m_streamer; }
    void SetHandler(uint8_t command, Handler handler);

    // Sends a packet to the host; false when no host is connected.
    bool Send(const Packet& packet);
    // Answers late, as a module busy with its flash does: for ms it reads
    // nothing (what the host sends waits), then sends the reply and takes what
    // arrived meanwhile, in order. Called from a handler.
    void ReplyLate(int ms, const Packet& reply);
    // Sends raw bytes as they are, framing included (for broken-frame tests).
    bool SendRaw(const std::vector<uint8_t>& bytes);
    // Sends a heartbeat with value v; the host must answer with v + 2.
    bool SendHeartbeat(uint8_t value);

    // What the host sent, in order, and waits on it.
    std::vector<Packet> Received() const;
    void ClearReceived();
    // Waits until a received packet matches; true when one did within the time.
    bool WaitFor(const std::function<bool(const Packet&)>& match, int timeoutMs) const;
    size_t Count(const std::function<bool(const Packet&)>& match) const;

    int RouteState() const { return m_route; } // last route request: -1 none, 0 released, 1 routed
    // The I2C bus of a router: modules at bus addresses, reached through this
    // module's link while the bus is routed to the host (system option 20).
    void AddRouted(SimModule* module);
    bool BusRouted() const { return m_busRouted; }
    std::string Name() const;
    void SetName(const std::string& name);
    // Whether it answers system option 39 with its chip's words, and a change of it at run time.
    bool AnswersChipId() const { return m_chipId; }
    void SetAnswersChipId(bool answers) { m_chipId = answers; }
    int HeartbeatsAnswered() const { return m_heartbeatsAnswered; }
    int HeartbeatsWrong() const { return m_heartbeatsWrong; }
    void SetAnswerMagic(bool answer) { m_answerMagic = answer; }
    // Called after the module answered a system reset (option 11); the module
    // then leaves its link as its owner decides. Without one, a reset is only answered.
    void SetOnReset(std::function<void()> onReset);

    // Used by the transports.
    void OnBytes(const uint8_t* bytes, size_t count); // raw packets (TCP)
    void OnPacket(const Packet& packet);              // one whole packet
    void Attach(std::function<bool(const std::vector<uint8_t>&)> writer, bool framed);
    void Detach();
    bool Connected() const;

  private:
    void Take(const Packet& packet); // handles one packet now
    void EndBusy(const Packet& reply);

    ModuleDescription m_description;                           // who this module is
    std::map<uint8_t, Handler> m_handlers;                     // by command byte
    mutable std::mutex m_lock;                                 // guards everything below but the atomics
    mutable std::condition_variable m_changed;                 // a packet arrived
    std::vector<Packet> m_received;                            // what the host sent
    std::vector<uint8_t> m_partial;                            // raw bytes of a packet not yet complete
    std::function<bool(const std::vector<uint8_t>&)> m_writer; // to the host, null when none
    bool m_framed = false;                                     // the writer frames packets itself
    std::mutex m_writeLock;                                    // one writer at a time
    std::atomic<int> m_route{-1};
    std::atomic<int> m_heartbeatsAnswered{0};
    std::atomic<int> m_heartbeatsWrong{0};
    std::atomic<int> m_pendingHeartbeat{-1}; // value of the heartbeat awaiting its answer
    std::atomic<bool> m_answerMagic{true};
    std::atomic<bool> m_chipId{true};          // answers system option 39
    std::map<uint8_t, SimModule*> m_routed;    // bus address -> routed module
    SimModule* m_router = nullptr;             // the router this module sits behind
    std::atomic<bool> m_busRouted{false};      // the bus is routed to the host
    std::vector<uint8_t> m_nameUpload;         // a name being written in chunks
    RunningFirmware m_firmware;                // what it runs
    std::unique_ptr<sim::Upgrade> m_upgrade;   // the upgrade protocol and the flash
    std::function<void()> m_onReset;           // what a system reset does, or null
    sim::Storage m_storage;                    // store slots and factory records
    std::unique_ptr<sim::Streamer> m_streamer; // stream enables and samples
    std::mutex m_busyLock;                     // guards the three below
    bool m_busy = false;                       // answering late: packets wait in the backlog
    bool m_lateArmed = false;                  // a handler asked for a late reply while the backlog drained
    std::vector<Packet> m_backlog;             // what arrived while busy, in order
    std::unique_ptr<Scheduler> m_clock;        // late replies; made on first use, gone first
    friend void systemHandler(SimModule&, const Packet&);
    friend void i2cHandler(SimModule&, const Packet&);
};

// The system entity every module answers with (tests that replace it for a while put it back).
void systemHandler(SimModule& module, const Packet& request);

} // namespace sim

#endif
