/*
 * Streamer: a simulated module's streaming (command 93).
 *
 * A host enables a stream with a key (module, command, option, index; 0xFF a
 * wildcard) and the module acknowledges it, or refuses it when told to. The
 * module's stream sources are the UEIs it can push: each with a sample type
 * (byte, 16-bit, 32-bit, with or without a sub-index, or a byte-array
 * stream) and a rate. While an enabled key covers a source, a thread of the
 * Streamer's own sends that source's samples at its rate; the values count
 * up from 0, one per sample, so a receiver can tell that none was lost and
 * all came in order; timestamps are the machine's monotonic clock in
 * microseconds when the sample was made. Tests also send single samples, or
 * broken ones.
 */
#ifndef SIM_STREAMER_H
#define SIM_STREAMER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct Packet;
class SimModule;

struct StreamSource {
    uint8_t command = 3, option = 0, index = 0;
    uint8_t type = 3;         // 1 byte, 2 16-bit, 3 32-bit, 4 byte array, 5-7 with sub-index
    uint8_t subIndex = 0;     // types 5 to 7
    uint32_t perSecond = 100; // samples a second
    uint64_t limit = 0;       // stop after this many (0: no limit)
};

class Streamer {
  public:
    explicit Streamer(SimModule& module);
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    void AddSource(const StreamSource& source);
    // The next enable requests are refused with this device code (0: accepted again).
    void RefuseEnable(uint8_t code);
    // Samples sent so far, of all sources.
    uint64_t Sent() const { return m_sent.load(); }
    std::vector<uint32_t> EnabledKeys() const;

    void Handle(const Packet& request); // command 93
    // One sample as the module sends it: value and timestamp, and for byte arrays the bytes' last byte.
    static std::vector<uint8_t> Sample(uint8_t address, const StreamSource& source, uint32_t value, uint64_t timestamp);

  private:
    bool Covered(const StreamSource& source) const; // with m_lock held
    void Run();

    SimModule& m_module;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<StreamSource> m_sources;
    std::vector<uint64_t> m_sentBySource; // samples sent per source
    std::vector<uint32_t> m_keys;         // enabled keys (low 32 bits)
    uint8_t m_refuse = 0;
    std::atomic<uint64_t> m_sent{0};
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace sim

#endif
