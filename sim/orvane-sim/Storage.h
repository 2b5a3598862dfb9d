/*
 * Storage: a simulated module's store slots (command 4) and factory records
 * (command 94).
 *
 * Slots are numbered blocks of stores, each with a capacity and contents;
 * a host opens one for reading or writing and gets a handle, reads the next
 * bytes or writes chunks (answered with their 8-bit sum), and closes it,
 * which commits what was written. Factory records are indexed 0 to 15 and
 * travel 26 bytes a packet, closed by the total length.
 *
 * Faults for tests: the next write answered with a wrong sum, opens refused
 * with handle 255, read replies that carry more bytes than asked, write
 * replies with a fifth data byte (long-write-reply), and a device code for the
 * next request of a kind.
 */
#ifndef SIM_STORAGE_H
#define SIM_STORAGE_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct Packet;
class SimModule;

class Storage {
  public:
    // A slot of that capacity with these contents (replacing one there).
    void SetSlot(uint8_t store, uint8_t slot, uint16_t capacity, const std::vector<uint8_t>& contents);
    std::vector<uint8_t> Slot(uint8_t store, uint8_t slot) const;
    void SetFactory(uint8_t index, const std::vector<uint8_t>& record);
    std::vector<uint8_t> Factory(uint8_t index) const;
    // "wrong-sum", "refuse-open", "long-read", "error:SUB:CODE" (the next slot request with that
    // sub-command answers the code), "factory-error:CODE", "none".
    bool SetFault(const std::string& fault, std::string& error);
    // Chunk sizes of the slot writes and factory writes received, in order.
    std::vector<int> Writes() const;

    void HandleSlot(SimModule& module, const Packet& request);
    void HandleFactory(SimModule& module, const Packet& request);

  private:
    struct SlotData {
        uint16_t capacity = 0;
        std::vector<uint8_t> bytes;
    };
    struct Open {
        uint8_t store, slot;
        bool writing;
        size_t position;              // next byte to read
        std::vector<uint8_t> written; // what arrived, committed by the close
    };

    mutable std::mutex m_lock;
    std::map<std::pair<uint8_t, uint8_t>, SlotData> m_slots;
    std::map<uint8_t, Open> m_open; // by handle
    uint8_t m_nextHandle = 1;
    std::map<uint8_t, std::vector<uint8_t>> m_factory;
    std::vector<uint8_t> m_factoryUpload; // a record being written
    uint8_t m_factoryIndex = 0;           // the record being written
    size_t m_factoryRead = 0;             // bytes of the record read so far
    std::vector<int> m_writes;
    bool m_wrongSum = false, m_refuseOpen = false, m_longRead = false;
    bool m_longWriteReply = false; // writes are answered with a fifth data byte
    int m_errorSub = -1, m_errorCode = 0, m_factoryError = -1;
};

} // namespace sim

#endif
