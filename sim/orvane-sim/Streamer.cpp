/*
 * Streamer: stream enables and the paced sample thread.
 */
#include "Streamer.h"

#include <algorithm>
#include <chrono>

#include "SimModule.h"

namespace sim {

namespace {

const uint8_t kStreamCommand = 93;
const uint8_t kStreamFlag = 0x40, kErrorFlag = 0x80;

bool field(uint32_t key, int shift, uint8_t value) {
    uint8_t wanted = static_cast<uint8_t>(key >> shift);
    return wanted == 0xFF || wanted == value;
}

void be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

} // namespace

Streamer::Streamer(SimModule& module) : m_module(module), m_thread([this] { Run(); }) {}

Streamer::~Streamer() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void Streamer::AddSource(const StreamSource& source) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_sources.push_back(source);
    m_sentBySource.push_back(0);
    m_changed.notify_all();
}

void Streamer::RefuseEnable(uint8_t code) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_refuse = code;
}

std::vector<uint32_t> Streamer::EnabledKeys() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_keys;
}

std::vector<uint8_t> Streamer::Sample(uint8_t, const StreamSource& s, uint32_t value, uint64_t timestamp) {
    std::vector<uint8_t> d = {s.command, s.option, static_cast<uint8_t>(kStreamFlag | s.index), s.type};
    if (s.type >= 5) d.push_back(s.subIndex);
    be32(d, static_cast<uint32_t>(timestamp >> 32));
    be32(d, static_cast<uint32_t>(timestamp));
    switch (s.type) {
    case 1:
    case 5:
        d.push_back(static_cast<uint8_t>(value));
        break;
    case 2:
    case 6:
        d.push_back(static_cast<uint8_t>(value >> 8));
        d.push_back(static_cast<uint8_t>(value));
        break;
    case 4: // a byte-array stream: bytes, and a last byte that is not 0
        be32(d, value);
        d.push_back(0x81);
        return d;
    default:
        be32(d, value);
        break;
    }
    d.push_back(0); // in the place of a sequence byte
    return d;
}

void Streamer::Handle(const Packet& request) {
    const std::vector<uint8_t>& d = request.data;
    if (d.size() < 3) return;
    uint8_t option = d[1] & 0x3F, index = d[2] & 0x1F;
    bool get = (d[1] & 0xC0) == 0x40, set = (d[1] & 0xC0) == 0x80;
    std::vector<uint8_t> reply;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (get && option == 1) {
            reply = {kStreamCommand, option, index, static_cast<uint8_t>(m_keys.empty() ? 0 : 1)};
        } else if (set && (option == 1 || option == 2) && d.size() == 7) {
            uint32_t key = static_cast<uint32_t>(d[3]) << 24 | static_cast<uint32_t>(d[4]) << 16 |
                           static_cast<uint32_t>(d[5]) << 8 | d[6];
            if (option == 1 && m_refuse) {
                reply = {kStreamCommand, static_cast<uint8_t>(option | 0xC0), static_cast<uint8_t>(kErrorFlag | index),
                         m_refuse};
            } else {
                if (option == 1 && std::find(m_keys.begin(), m_keys.end(), key) == m_keys.end()) m_keys.push_back(key);
                if (option == 2) m_keys.erase(std::remove(m_keys.begin(), m_keys.end(), key), m_keys.end());
                reply = {kStreamCommand, static_cast<uint8_t>(option | 0xC0), index};
                m_changed.notify_all();
            }
        } else {
            reply = {kStreamCommand, static_cast<uint8_t>(get ? option : option | 0xC0),
                     static_cast<uint8_t>(kErrorFlag | index), 29};
        }
    }
    m_module.Send({request.address, reply});
}

bool Streamer::Covered(const StreamSource& s) const {
    for (uint32_t key : m_keys)
        if (static_cast<uint8_t>(key >> 24) == m_module.Description().address && field(key, 16, s.command) &&
            field(key, 8, s.option) && field(key, 0, s.index))
            return true;
    return false;
}

void Streamer::Run() {
    typedef std::chrono::steady_clock Clock;
    // Timestamps are the monotonic clock in microseconds, the same for every
    // process on the machine: a receiver can tell how long a sample took.
    const Clock::time_point epoch = Clock::time_point();
    std::vector<Clock::time_point> started; // when each source began its current run
    std::unique_lock<std::mutex> hold(m_lock);
    while (!m_stop) {
        Clock::time_point now = Clock::now();
        started.resize(m_sources.size(), Clock::time_point());
        std::vector<std::vector<uint8_t>> due;
        Clock::time_point next = now + std::chrono::milliseconds(100);
        for (size_t i = 0; i < m_sources.size(); ++i) {
            const StreamSource& s = m_sources[i];
            if (!Covered(s) || (s.limit && m_sentBySource[i] >= s.limit)) {
                started[i] = Clock::time_point();
                continue;
            }
            if (started[i] == Clock::time_point())
                started[i] =
                    now - std::chrono::microseconds(1000000 / std::max<uint32_t>(1, s.perSecond) * m_sentBySource[i]);
            // As many samples as the rate has made due by now, in one go.
            uint64_t owed =
                static_cast<uint64_t>(std::chrono::duration<double>(now - started[i]).count() * s.perSecond) + 1;
            if (s.limit) owed = std::min(owed, s.limit);
            uint64_t timestamp =
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - epoch).count());
            for (; m_sentBySource[i] < owed && due.size() < 4096; ++m_sentBySource[i])
                due.push_back(
                    Sample(m_module.Description().address, s, static_cast<uint32_t>(m_sentBySource[i]), timestamp));
            Clock::time_point nextDue =
                started[i] + std::chrono::microseconds(static_cast<int64_t>(1e6 * m_sentBySource[i] / s.perSecond));
            next = std::min(next, nextDue);
        }
        if (!due.empty()) {
            hold.unlock();
            for (const auto& data : due)
                if (m_module.Send({m_module.Description().address, data})) m_sent.fetch_add(1);
            hold.lock();
            continue;
        }
        m_changed.wait_until(hold, std::max(next, now + std::chrono::microseconds(200)));
    }
}

} // namespace sim
