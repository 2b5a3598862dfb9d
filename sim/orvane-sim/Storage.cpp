/*
 * Storage: the slot and factory-data exchanges of a simulated module.
 */
#include "Storage.h"

#include <cstdlib>

#include "SimModule.h"

namespace sim {

namespace {

const uint8_t kSlotCommand = 4, kFactoryCommand = 94;
const uint8_t kErrNotFound = 3, kErrMode = 7, kErrOverrun = 15, kErrParam = 2;
const size_t kFactoryChunk = 26;

} // namespace

void Storage::SetSlot(uint8_t store, uint8_t slot, uint16_t capacity, const std::vector<uint8_t>& contents) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_slots[{store, slot}] = SlotData{capacity, contents};
}

std::vector<uint8_t> Storage::Slot(uint8_t store, uint8_t slot) const {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_slots.find({store, slot});
    return it == m_slots.end() ? std::vector<uint8_t>() : it->second.bytes;
}

void Storage::SetFactory(uint8_t index, const std::vector<uint8_t>& record) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_factory[index & 0x0F] = record;
}

std::vector<uint8_t> Storage::Factory(uint8_t index) const {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_factory.find(index & 0x0F);
    return it == m_factory.end() ? std::vector<uint8_t>() : it->second;
}

std::vector<int> Storage::Writes() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_writes;
}

bool Storage::SetFault(const std::string& fault, std::string& error) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (fault == "none") {
        m_wrongSum = m_refuseOpen = m_longRead = m_longWriteReply = false;
        m_errorSub = m_factoryError = -1;
    } else if (fault == "wrong-sum") {
        m_wrongSum = true;
    } else if (fault == "refuse-open") {
        m_refuseOpen = true;
    } else if (fault == "long-write-reply") {
        m_longWriteReply = true;
    } else if (fault == "long-read") {
        m_longRead = true;
    } else if (fault.compare(0, 6, "error:") == 0 && fault.find(':', 6) != std::string::npos) {
        m_errorSub = atoi(fault.c_str() + 6);
        m_errorCode = atoi(fault.c_str() + fault.find(':', 6) + 1);
    } else if (fault.compare(0, 14, "factory-error:") == 0) {
        m_factoryError = atoi(fault.c_str() + 14);
    } else {
        error = "unknown storage fault '" + fault + "'";
        return false;
    }
    return true;
}

void Storage::HandleSlot(SimModule& module, const Packet& request) {
    const std::vector<uint8_t>& d = request.data;
    if (d.size() < 3) return;
    uint8_t sub = d[1];
    std::vector<uint8_t> reply;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        bool bySlot = sub >= 1 && sub <= 4;
        if (bySlot && d.size() < 4) return;
        // An error reply: the sub-command with bit 7, then the code after the request's fields.
        auto refuse = [&](uint8_t code) {
            reply.assign(d.begin(), d.begin() + (bySlot ? 4 : 3));
            reply[1] = static_cast<uint8_t>(sub | 0x80);
            reply.push_back(code);
        };
        if (m_errorSub == sub) {
            m_errorSub = -1;
            refuse(static_cast<uint8_t>(m_errorCode));
        } else if (bySlot) {
            auto it = m_slots.find({d[2], d[3]});
            reply.assign(d.begin(), d.begin() + 4);
            if (it == m_slots.end()) {
                refuse(kErrNotFound);
            } else if (sub == 1 || sub == 2) {
                uint16_t value = sub == 1 ? it->second.capacity : static_cast<uint16_t>(it->second.bytes.size());
                reply.push_back(static_cast<uint8_t>(value >> 8));
                reply.push_back(static_cast<uint8_t>(value));
            } else if (m_refuseOpen) {
                reply.push_back(255);
            } else {
                uint8_t handle = m_nextHandle++;
                if (m_nextHandle == 255) m_nextHandle = 1;
                m_open[handle] = Open{d[2], d[3], sub == 4, 0, {}};
                reply.push_back(handle);
            }
        } else {
            auto open = m_open.find(d[2]);
            if (open == m_open.end()) {
                refuse(kErrNotFound);
            } else if (sub == 6) {
                const std::vector<uint8_t>& bytes = m_slots[{open->second.store, open->second.slot}].bytes;
                size_t n = std::min<size_t>(m_longRead ? 25 : 24,
                                            bytes.size() - std::min(bytes.size(), open->second.position));
                reply = {kSlotCommand, 6, d[2]};
                reply.insert(reply.end(), bytes.begin() + static_cast<long>(open->second.position),
                             bytes.begin() + static_cast<long>(open->second.position + n));
                if (m_longRead) reply.resize(28, 0xEE); // more than the host asked for
                open->second.position += n;
            } else if (sub == 7) {
                if (!open->second.writing) {
                    refuse(kErrMode);
                } else {
                    SlotData& slot = m_slots[{open->second.store, open->second.slot}];
                    uint8_t sum = 0;
                    for (size_t i = 3; i < d.size(); ++i)
                        sum = static_cast<uint8_t>(sum + d[i]);
                    m_writes.push_back(static_cast<int>(d.size() - 3));
                    if (open->second.written.size() + d.size() - 3 > slot.capacity) {
                        refuse(kErrOverrun);
                    } else {
                        open->second.written.insert(open->second.written.end(), d.begin() + 3, d.end());
                        if (m_wrongSum) sum = static_cast<uint8_t>(sum + 1);
                        m_wrongSum = false;
                        reply = {kSlotCommand, 7, d[2], sum};
                        if (m_longWriteReply) reply.push_back(0); // a later firmware's extra status byte
                    }
                }
            } else if (sub == 8) {
                if (open->second.writing) m_slots[{open->second.store, open->second.slot}].bytes = open->second.written;
                m_open.erase(open);
                reply = {kSlotCommand, 8, d[2], 0};
            } else {
                refuse(kErrParam);
            }
        }
    }
    module.Send({request.address, reply});
}

void Storage::HandleFactory(SimModule& module, const Packet& request) {
    const std::vector<uint8_t>& d = request.data;
    if (d.size() < 2) return;
    uint8_t flags = d[1] & 0xF0, index = d[1] & 0x0F;
    std::vector<uint8_t> reply = {kFactoryCommand, index};
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_factoryError >= 0) {
            reply = {kFactoryCommand, static_cast<uint8_t>(index | 0x80), static_cast<uint8_t>(m_factoryError)};
            m_factoryError = -1;
        } else if (flags & 0x20) { // end of transfer: the total length
            size_t total = d.size() >= 4 ? static_cast<size_t>(d[2] << 8 | d[3]) : 0;
            if (!m_factoryUpload.empty() || total == 0) {
                if (total == m_factoryUpload.size()) {
                    m_factory[m_factoryIndex] = m_factoryUpload;
                } else {
                    reply = {kFactoryCommand, static_cast<uint8_t>(0x80), kErrParam};
                }
            }
            m_factoryUpload.clear();
            m_factoryRead = 0;
        } else if (flags & 0x10) { // write
            if (flags & 0x40) m_factoryUpload.clear();
            m_factoryIndex = index;
            m_writes.push_back(static_cast<int>(d.size() - 2));
            m_factoryUpload.insert(m_factoryUpload.end(), d.begin() + 2, d.end());
        } else { // read the next part
            if (flags & 0x40) m_factoryRead = 0;
            auto it = m_factory.find(index);
            if (it == m_factory.end()) {
                reply = {kFactoryCommand, static_cast<uint8_t>(index | 0x80), kErrNotFound};
            } else {
                size_t n = std::min(kFactoryChunk, it->second.size() - std::min(it->second.size(), m_factoryRead));
                reply.insert(reply.end(), it->second.begin() + static_cast<long>(m_factoryRead),
                             it->second.begin() + static_cast<long>(m_factoryRead + n));
                m_factoryRead += n;
            }
        }
    }
    module.Send({request.address, reply});
}

} // namespace sim
