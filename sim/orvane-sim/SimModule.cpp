/*
 * SimModule: the device's packet handling.
 */
#include "SimModule.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

const uint8_t kMagic = 0xAD;
const size_t kMaxRecords = 1 << 16; // about 6 MB of records at the most
const uint8_t kForceRoute = 0xAF;
const uint8_t kHeartbeat = 0;
const uint8_t kSystem = 3;

const uint8_t kCapability = 0x49;
const uint8_t kDebug = 23;
const uint8_t kI2C = 8;
const uint8_t kUpgrade = 95;
const uint8_t kSlot = 4;
const uint8_t kFactory = 94;
const uint8_t kStream = 93;
const uint8_t kErrInvalidOption = 29;
const uint8_t kErrNotFound = 3;

std::vector<uint8_t> be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch) {
    if (major > 2 || (major == 2 && minor > 14))
        return (0x2Fu << 24) | (uint32_t(major) << 16) | (uint32_t(minor) << 8) | patch;
    return (uint32_t(major) << 28) | (uint32_t(minor & 0xF) << 24) | patch;
}

// Capability queries: build, whether a UEI exists, how many entities of a class.
void capabilityHandler(SimModule& module, const Packet& request) {
    const auto& d = request.data;
    const ModuleDescription& desc = module.Description();
    if (d.size() == 2 && d[1] == 0xFF) {
        std::vector<uint8_t> reply = {kCapability, 0xFF};
        for (uint8_t b : be32(module.Firmware().build))
            reply.push_back(b);
        module.Send({request.address, reply});
    } else if (d.size() == 6 && d[1] == 1) {
        bool known = (d[2] == kSystem && (d[3] == 1 || d[3] == 2 || d[3] == 7 || d[3] == 8 || d[3] == 9 || d[3] == 20 ||
                                          d[3] == 32 || d[3] == 43 || d[3] == 45)) ||
                     (d[2] == kUpgrade && d[3] == 10 && d[5] == 0x80 && desc.upgrade.ueiData);
        module.Send({request.address, {kCapability, 1, d[2], d[3], d[4], known ? uint8_t(0) : kErrInvalidOption}});
    } else if (d.size() == 3 && d[1] == 4) {
        module.Send({request.address, {kCapability, 4, d[2], uint8_t(d[2] == kSystem ? 1 : 0)}});
    } else if (d.size() == 4 && (d[1] == 5 || d[1] == 6)) {
        module.Send({request.address, {kCapability, d[1], d[2], d[3], uint8_t(d[1] == 5 ? 1 : 0)}});
    }
}

void debugHandler(SimModule& module, const Packet& request) {
    module.Send({request.address, request.data});
}

} // namespace

// The system entity: the values of the module's description, error replies for
// options it does not have.
void systemHandler(SimModule& module, const Packet& request) {
    const auto& d = request.data;
    if (d.size() < 3) return;
    const ModuleDescription& desc = module.Description();
    uint8_t option = d[1] & 0x3F;
    uint8_t index = d[2] & 0x1F;
    bool get = (d[1] & 0xC0) == 0x40, set = (d[1] & 0xC0) == 0x80;
    auto reply = [&](std::vector<uint8_t> value) {
        std::vector<uint8_t> data = {kSystem, uint8_t(get ? option : option | 0xC0), index};
        data.insert(data.end(), value.begin(), value.end());
        module.Send({request.address, data});
    };
    auto refuse = [&](uint8_t code) {
        module.Send({request.address, {kSystem, uint8_t(get ? option : option | 0xC0), uint8_t(0x80 | index), code}});
    };
    if (get) {
        uint8_t router = module.m_router ? module.m_router->Description().address : desc.address;
        switch (option) {
        case 1:
            reply({desc.address});
            return;
        case 2:
            reply({router});
            return;
        case 7: {
            RunningFirmware firmware = module.Firmware();
            reply(be32(packVersion(firmware.major, firmware.minor, static_cast<uint8_t>(firmware.patch))));
            return;
        }
        case 8:
            reply({desc.model});
            return;
        case 9: {
            // A loader that does not know the unit's serial number answers the default one.
            Upgrade& upgrade = module.Upgrader();
            reply(be32(upgrade.AnonymousLoader() && upgrade.LoaderRunning() ? 0xDEADDEADu : desc.serial));
            return;
        }
        case 43:
            reply(be32(module.Firmware().build));
            return;
        case 39: // the chip's identifier words: unique to the unit, the same in its loader
            // The sub-index follows the entity byte.
            if (!module.m_chipId || d.size() < 4 || d[3] > 3) return refuse(kErrInvalidOption);
            reply(be32(desc.fingerprint[3 - d[3]]));
            return;
        case 45: // protocol features: bit 31 announces pooled packets
            reply(be32(desc.upgrade.pooled ? 0x80000000u : 0));
            return;
        case 32: {
            // The name as a byte array: chunks of 24 bytes, each with its sequence byte.
            std::string name = module.Name();
            size_t sent = 0;
            uint8_t sequence = 0;
            do {
                size_t chunk = std::min<size_t>(24, name.size() - sent);
                std::vector<uint8_t> data = {kSystem, option, index};
                data.insert(data.end(), name.begin() + static_cast<long>(sent),
                            name.begin() + static_cast<long>(sent + chunk));
                sent += chunk;
                data.push_back(uint8_t((sent < name.size() ? 0x80 : 0) | (sequence++ & 0x7F)));
                module.Send({request.address, data});
            } while (sent < name.size());
            return;
        }
        default:
            refuse(kErrInvalidOption);
            return;
        }
    }
    if (set) {
        switch (option) {
        case 11: {
            reply({});
            std::function<void()> onReset;
            {
                std::lock_guard<std::mutex> hold(module.m_lock);
                onReset = module.m_onReset;
            }
            if (onReset) onReset();
            return;
        }
        case 20:
            if (d.size() != 4) return refuse(kErrInvalidOption);
            module.m_busRouted = d[3] != 0;
            reply({d[3]});
            return;
        case 32: {
            if (d.size() < 4) return refuse(kErrInvalidOption);
            module.m_nameUpload.insert(module.m_nameUpload.end(), d.begin() + 3, d.end() - 1);
            if (d.back() & 0x80) return; // more chunks follow
            module.SetName(std::string(module.m_nameUpload.begin(), module.m_nameUpload.end()));
            module.m_nameUpload.clear();
            reply({});
            return;
        }
        default:
            refuse(kErrInvalidOption);
            return;
        }
    }
}

// A router's I2C bus: a write to an address where a module sits succeeds.
void i2cHandler(SimModule& module, const Packet& request) {
    const auto& d = request.data;
    if (d.size() < 4) return;
    uint8_t bus = d[1], address = d[2];
    if (address == 1 && d.size() == 4) { // pull-ups
        module.Send({request.address, {kI2C, bus, 1, 0, 0}});
        return;
    }
    bool present = module.m_routed.count(address & 0xFE) != 0;
    uint8_t status = present ? 0 : uint8_t(0x80 | kErrNotFound);
    if (address & 1) {
        uint8_t length = d.size() > 3 ? d[3] : 0;
        std::vector<uint8_t> reply = {kI2C, bus, address, uint8_t(present ? length : 0), status};
        for (uint8_t i = 0; present && i < length; ++i)
            reply.push_back(i);
        module.Send({request.address, reply});
    } else {
        module.Send({request.address, {kI2C, bus, address, 0, status}});
    }
}

void SimModule::SetOnReset(std::function<void()> onReset) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_onReset = std::move(onReset);
}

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
    m_handlers[kCapability] = capabilityHandler;
    m_handlers[kDebug] = debugHandler;
    m_handlers[kI2C] = i2cHandler; // every module has a bus, empty until modules are added
    m_handlers[kSlot] = [](SimModule& m, const Packet& p) { m.m_storage.HandleSlot(m, p); };
    m_handlers[kFactory] = [](SimModule& m, const Packet& p) { m.m_storage.HandleFactory(m, p); };
    m_handlers[kStream] = [](SimModule& m, const Packet& p) { m.m_streamer->Handle(p); };
    if (!m_description.hasFingerprint) {
        // Words of the unit's own, as a chip's unique identifier is: made from its serial number.
        uint32_t s = m_description.serial;
        uint32_t words[4] = {s ^ 0x4F564331u, s * 2654435761u, ~s, (s >> 16 | s << 16) ^ 0x00C0FFEEu};
        std::copy(words, words + 4, m_description.fingerprint);
    }
    m_chipId = m_description.chipId;
    m_firmware.major = m_description.major;
    m_firmware.minor = m_description.minor;
    m_firmware.patch = m_description.patch;
    m_firmware.build = m_description.build;
    m_upgrade.reset(new sim::Upgrade(m_description.upgrade));
    for (const std::string& fault : m_description.faults) {
        std::string error;
        if (!m_upgrade->SetFault(fault, error)) throw std::runtime_error(error);
    }
    m_upgrade->SetAdopt([this](const RunningFirmware& firmware) { SetFirmware(firmware); });
    m_handlers[kUpgrade] = [](SimModule& module, const Packet& request) { module.Upgrader().Handle(module, request); };
    m_streamer.reset(new Streamer(*this));
    for (const StreamSource& source : m_description.streams)
        m_streamer->AddSource(source);
    for (const auto& slot : m_description.slots)
        m_storage.SetSlot(slot.store, slot.slot, slot.capacity,
                          std::vector<uint8_t>(slot.text.begin(), slot.text.end()));
    for (const auto& record : m_description.factory)
        m_storage.SetFactory(record.first, std::vector<uint8_t>(record.second.begin(), record.second.end()));
}

RunningFirmware SimModule::Firmware() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_firmware;
}

void SimModule::SetFirmware(const RunningFirmware& firmware) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_firmware = firmware;
}

std::string SimModule::Name() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_description.name;
}

void SimModule::SetName(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_description.name = name;
}

void SimModule::AddRouted(SimModule* routed) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_routed[routed->Description().address] = routed;
    routed->m_router = this;
    // A routed module speaks through its router's link.
    routed->Attach([this](const std::vector<uint8_t>& bytes) { return SendRaw(bytes); }, false);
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
    // No write is in progress once this returns: the transport may close its descriptor.
    std::lock_guard<std::mutex> writing(m_writeLock);
    std::lock_guard<std::mutex> guard(m_lock);
    m_writer = nullptr;
    m_partial.clear();
    // What the host sent and the module had not read yet goes with the connection.
    std::lock_guard<std::mutex> busy(m_busyLock);
    m_backlog.clear();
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
    // The write lock first, then the writer: a transport that detaches waits for
    // this write, and a write never goes to a descriptor closed meanwhile.
    std::lock_guard<std::mutex> writing(m_writeLock);
    std::function<bool(const std::vector<uint8_t>&)> writer;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        writer = m_writer;
    }
    if (!writer) return false;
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
    for (const Packet& packet : complete)
        OnPacket(packet);
}

void SimModule::OnPacket(const Packet& packet) {
    {
        std::lock_guard<std::mutex> busy(m_busyLock);
        if (m_busy) {
            m_backlog.push_back(packet);
            return;
        }
    }
    Take(packet);
}

void SimModule::ReplyLate(int ms, const Packet& reply) {
    std::lock_guard<std::mutex> busy(m_busyLock);
    m_busy = true;
    m_lateArmed = true;
    if (!m_clock) m_clock.reset(new Scheduler);
    m_clock->After(ms, [this, reply] { EndBusy(reply); });
}

void SimModule::EndBusy(const Packet& reply) {
    Send(reply);
    std::unique_lock<std::mutex> busy(m_busyLock);
    m_lateArmed = false;
    while (!m_backlog.empty()) {
        Packet next = m_backlog.front();
        m_backlog.erase(m_backlog.begin());
        busy.unlock();
        Take(next);
        busy.lock();
        if (m_lateArmed) return; // busy again: the next late reply drains the rest
    }
    m_busy = false;
}

void SimModule::Take(const Packet& packet) {
    if (packet.address != m_description.address && m_busRouted && (packet.address & 1) == 0) {
        SimModule* routed = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto found = m_routed.find(packet.address);
            if (found != m_routed.end()) routed = found->second;
        }
        if (routed) {
            routed->OnPacket(packet);
            return;
        }
    }
    // State first, then the record: whoever waits for a packet sees its effect.
    bool magic = packet.address == kMagic && packet.data.empty();
    bool ours = packet.address == m_description.address && !packet.data.empty();
    if (packet.address == kForceRoute && packet.data.size() == 1) m_route = packet.data[0];
    bool heartbeat = ours && packet.data[0] == kHeartbeat && packet.data.size() == 2;
    if (heartbeat) {
        int pending = m_pendingHeartbeat.exchange(-1);
        if (pending >= 0 && packet.data[1] == static_cast<uint8_t>(pending + 2))
            m_heartbeatsAnswered++;
        else
            m_heartbeatsWrong++;
    }
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Bounded: a long-running simulator forgets its oldest records.
        if (m_received.size() >= kMaxRecords) {
            m_received.erase(m_received.begin(), m_received.begin() + kMaxRecords / 2);
        }
        m_received.push_back(packet);
        if (ours && !heartbeat) {
            auto found = m_handlers.find(packet.data[0]);
            if (found != m_handlers.end()) handler = found->second;
        }
    }
    m_changed.notify_all();
    if (magic && m_answerMagic) {
        Send({m_description.address, {}});
        // A host that connects after the module dropped off hears what it missed.
        std::vector<uint8_t> missed = m_upgrade->TakeAnnouncement();
        if (!missed.empty()) Send({m_description.address, missed});
    }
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
    for (const Packet& packet : m_received)
        count += match(packet) ? 1 : 0;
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
