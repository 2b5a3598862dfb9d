/*
 * SimModule: the device's packet handling.
 */
#include "SimModule.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace sim {

namespace {

const uint8_t kMagic = 0xAD;
const uint8_t kForceRoute = 0xAF;
const uint8_t kHeartbeat = 0;
const uint8_t kSystem = 3;

// Answers the model query (get of option 8), which every device knows.
void systemHandler(SimModule& module, const Packet& request) {
    if (request.data.size() == 3 && request.data[1] == 0x48) {
        module.Send({request.address, {kSystem, 0x08, static_cast<uint8_t>(request.data[2] & 0x1F), module.Description().model}});
    }
}

} // namespace

std::string Describe(const Packet& packet) {
    std::string text;
    char byte[4];
    snprintf(byte, sizeof byte, "%02X", packet.address);
    text += byte;
    snprintf(byte, sizeof byte, " %02X", static_cast<unsigned>(packet.data.size()));
    text += byte;
    for (uint8_t b : packet.data) {
        snprintf(byte, sizeof byte, " %02X", b);
        text += byte;
    }
    return text;
}

SimModule::SimModule(ModuleDescription description) : m_description(std::move(description)) {
    m_handlers[kSystem] = systemHandler;
}

void SimModule::SetHandler(uint8_t command, Handler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_handlers[command] = std::move(handler);
}

void SimModule::Attach(std::function<bool(const std::vector<uint8_t>&)> writer, bool framed) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_writer = std::move(writer);
    m_framed = framed;
    m_partial.clear();
}

void SimModule::Detach() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_writer = nullptr;
    m_partial.clear();
}

bool SimModule::Connected() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<bool>(m_writer);
}

bool SimModule::Send(const Packet& packet) {
    std::vector<uint8_t> bytes(packet.data.size() + 2);
    bytes[0] = packet.address;
    bytes[1] = static_cast<uint8_t>(packet.data.size());
    std::copy(packet.data.begin(), packet.data.end(), bytes.begin() + 2);
    return SendRaw(bytes);
}

bool SimModule::SendRaw(const std::vector<uint8_t>& bytes) {
    std::function<bool(const std::vector<uint8_t>&)> writer;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        writer = m_writer;
    }
    if (!writer) return false;
    std::lock_guard<std::mutex> guard(m_writeLock);
    return writer(bytes);
}

bool SimModule::SendHeartbeat(uint8_t value) {
    m_pendingHeartbeat = value;
    return Send({m_description.address, {kHeartbeat, value}});
}

void SimModule::OnBytes(const uint8_t* bytes, size_t count) {
    std::vector<Packet> complete;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (size_t i = 0; i < count; ++i) {
            m_partial.push_back(bytes[i]);
            if (m_partial.size() >= 2 && m_partial.size() == static_cast<size_t>(m_partial[1]) + 2) {
                Packet packet;
                packet.address = m_partial[0];
                packet.data.assign(m_partial.begin() + 2, m_partial.end());
                complete.push_back(std::move(packet));
                m_partial.clear();
            } else if (m_partial.size() >= 2 && m_partial[1] > 28) {
                m_partial.clear(); // not a packet: start again with the next byte
            }
        }
    }
    for (const Packet& packet : complete) OnPacket(packet);
}

void SimModule::OnPacket(const Packet& packet) {
    // State first, then the record: whoever waits for a packet sees its effect.
    bool magic = packet.address == kMagic && packet.data.empty();
    bool ours = packet.address == m_description.address && !packet.data.empty();
    if (packet.address == kForceRoute && packet.data.size() == 1) m_route = packet.data[0];
    bool heartbeat = ours && packet.data[0] == kHeartbeat && packet.data.size() == 2;
    if (heartbeat) {
        int pending = m_pendingHeartbeat.exchange(-1);
        if (pending >= 0 && packet.data[1] == static_cast<uint8_t>(pending + 2)) m_heartbeatsAnswered++;
        else m_heartbeatsWrong++;
    }
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_received.push_back(packet);
        if (ours && !heartbeat) {
            auto found = m_handlers.find(packet.data[0]);
            if (found != m_handlers.end()) handler = found->second;
        }
    }
    m_changed.notify_all();
    if (magic && m_answerMagic) Send({m_description.address, {}});
    if (handler) handler(*this, packet);
}

std::vector<Packet> SimModule::Received() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received;
}

void SimModule::ClearReceived() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_received.clear();
}

size_t SimModule::Count(const std::function<bool(const Packet&)>& match) const {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t count = 0;
    for (const Packet& packet : m_received) count += match(packet) ? 1 : 0;
    return count;
}

bool SimModule::WaitFor(const std::function<bool(const Packet&)>& match, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(m_lock);
    size_t seen = 0;
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        for (; seen < m_received.size(); ++seen)
            if (match(m_received[seen])) return true;
        return false;
    });
}

} // namespace sim
