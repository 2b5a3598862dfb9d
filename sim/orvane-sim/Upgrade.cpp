/*
 * Upgrade: the upgrade protocol's device side and its flash model.
 */
#include "Upgrade.h"

#include <algorithm>
#include <cstdlib>

#include "SimModule.h"

namespace sim {

namespace {

const uint8_t kUpgrade = 95;
const uint8_t kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6, kStatus = 7;
const uint8_t kDataUEI = 10;
const uint8_t kErrInvalidOption = 29;
// An anonymous loader leaves its link this long after answering LOAD, and is away this long.
const int kAnonymousDropAfterMs = 100;
const int kAnonymousAwayMs = 1000;

uint32_t byteSum(const std::vector<uint8_t>& bytes) {
    uint32_t sum = 0;
    for (uint8_t b : bytes)
        sum += b;
    return sum;
}

} // namespace

Upgrade::Upgrade(const UpgradeSettings& settings) : m_settings(settings) {
    if (settings.startsInLoader) m_stage = Stage::LoaderRunning;
}

void Upgrade::SetDropOff(DropOff dropOff) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_dropOff = std::move(dropOff);
}

void Upgrade::SetAdopt(Adopt adopt) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_adopt = std::move(adopt);
}

bool Upgrade::SetFault(const std::string& fault, std::string& error) {
    // NAME, NAME:N or NAME:A:B...; late's first argument is a kind of request.
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        size_t colon = fault.find(':', at);
        parts.push_back(fault.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    std::string name = parts[0];
    static const char* const kKinds[] = {"init", "data", "load", "prepare", "sum", "write"};
    int lateSub = -1;
    if (name == "late") {
        for (int k = 0; k < 6; ++k)
            if (parts.size() == 4 && parts[1] == kKinds[k]) lateSub = k;
        if (lateSub < 0) {
            error = "fault '" + fault + "': late:KIND:N:MS, KIND one of init, data, load, prepare, sum, write";
            return false;
        }
        parts.erase(parts.begin() + 1);
    }
    std::vector<int> numbers;
    for (size_t i = 1; i < parts.size(); ++i) {
        char* end = nullptr;
        long value = strtol(parts[i].c_str(), &end, 10);
        if (parts[i].empty() || *end != '\0' || value < 0 || value > 100000) {
            error = "fault '" + fault + "': the argument must be a number from 0";
            return false;
        }
        numbers.push_back(static_cast<int>(value));
    }
    size_t most = name == "late" ? 2 : name == "load-drop-after" ? 2 : 1;
    if (numbers.size() > most || (name == "late" && numbers.size() != 2)) {
        error = "fault '" + fault + "': too many or too few arguments";
        return false;
    }
    int n = numbers.empty() ? 1 : numbers[0];
    std::lock_guard<std::mutex> guard(m_lock);
    if (name == "late") {
        m_faults.lateSub = lateSub; // the kinds are listed in sub-command order
        m_faults.lateCountdown = numbers[0];
        m_faults.lateMs = numbers[1];
    } else if (name == "load-drop-after") {
        m_faults.loadDropAfterMs = numbers.empty() ? 0 : numbers[0];
        m_faults.awayAfterLoadMs = numbers.size() > 1 ? numbers[1] : 1000;
        m_faults.loadDropSeconds = -1;
        m_faults.loadVanish = false;
    } else if (name == "reboot-ms")
        m_faults.rebootMs = n;
    else if (name == "none")
        m_faults = Faults();
    else if (name == "drop-data")
        m_faults.dropData = n;
    else if (name == "wrong-count")
        m_faults.wrongCount = n;
    else if (name == "bad-sum")
        m_faults.badSum = n;
    else if (name == "loader-bad-sum")
        m_faults.loaderBadSum = n;
    else if (name == "refuse-prepare")
        m_faults.refusePrepare = n == 0 ? -1 : n;
    else if (name == "refuse-write")
        m_faults.refuseWrite = n == 0 ? -1 : n;
    else if (name == "short-init")
        m_faults.shortInit = true;
    else if (name == "load-drop" || name == "load-vanish") {
        m_faults.loadDropSeconds = n;
        m_faults.loadVanish = name == "load-vanish";
        m_faults.loadHold = false;
    } else if (name == "load-drop-hold") {
        m_faults.loadHold = true;
        m_faults.loadDropSeconds = -1;
        m_faults.loadVanish = false;
    } else if (name == "deaddead")
        m_faults.deadDead = true;
    else if (name == "load-silent")
        m_faults.loadSilent = true;
    else if (name == "stay-after-reboot")
        m_faults.stayAfterReboot = true;
    else if (name == "boot-fallback")
        m_faults.bootFallback = true;
    else {
        error = "unknown fault '" + name + "'";
        return false;
    }
    return true;
}

int Upgrade::TakeLate(int sub) {
    if (m_faults.lateSub != sub) return 0;
    if (m_faults.lateCountdown == 0) return m_faults.lateMs; // every one
    if (--m_faults.lateCountdown > 0) return 0;
    m_faults.lateSub = -1;
    return m_faults.lateMs;
}

void Upgrade::Restart() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stage = m_settings.startsInLoader ? Stage::LoaderRunning : Stage::Application;
    m_piece.clear();
    m_ueiUpload.clear();
    m_address = m_offset = 0;
}

std::vector<uint8_t> Upgrade::TakeAnnouncement() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<uint8_t> announcement;
    announcement.swap(m_announcement);
    return announcement;
}

void Upgrade::Handle(SimModule& module, const Packet& request) {
    const std::vector<uint8_t>& d = request.data;
    if (d.size() < 2) return;
    int lateMs = 0;
    if (!(d[1] & 0xC0)) {
        std::lock_guard<std::mutex> guard(m_lock);
        lateMs = TakeLate(d[1]);
    }
    auto send = [&](std::vector<uint8_t> data) {
        if (lateMs > 0)
            module.ReplyLate(lateMs, {request.address, std::move(data)});
        else
            module.Send({request.address, std::move(data)});
    };
    if (d[1] & 0xC0) {
        // A UEI of the upgrade entity: only the byte-array data on option 10 exists.
        uint8_t option = d[1] & 0x3F, index = d.size() > 2 ? (d[2] & 0x1F) : 0;
        bool set = (d[1] & 0xC0) == 0x80;
        if (!set || option != kDataUEI || !m_settings.ueiData || d.size() < 4) {
            send({kUpgrade, uint8_t(set ? option | 0xC0 : option), uint8_t(0x80 | index), kErrInvalidOption});
            return;
        }
        std::vector<uint8_t> whole;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_ueiUpload.insert(m_ueiUpload.end(), d.begin() + 3, d.end() - 1);
            if (d.back() & 0x80) return; // more chunks follow
            whole.swap(m_ueiUpload);
        }
        Data(module, request, whole.data(), whole.size(), true, 0);
        return;
    }
    std::unique_lock<std::mutex> guard(m_lock);
    m_requests[d[1]]++;
    switch (d[1]) {
    case kInit: {
        m_stage = Stage::LoaderUpload;
        m_loaderRam.clear();
        m_loaderStarted = false;
        m_piece.clear();
        std::vector<uint8_t> reply = {kUpgrade,
                                      kInit,
                                      uint8_t(m_settings.loadBase >> 24),
                                      uint8_t(m_settings.loadBase >> 16),
                                      uint8_t(m_settings.loadBase >> 8),
                                      uint8_t(m_settings.loadBase)};
        if (m_faults.shortInit) reply.pop_back();
        guard.unlock();
        send(reply);
        return;
    }
    case kPrepare: {
        if (d.size() < 7) return;
        bool firmware = m_stage == Stage::LoaderRunning;
        bool refused = m_stage == Stage::Application || (firmware && m_faults.refusePrepare != 0);
        if (firmware && m_faults.refusePrepare > 0) m_faults.refusePrepare--;
        if (!refused) {
            m_address = (uint32_t(d[3]) << 24) | (uint32_t(d[4]) << 16) | (uint32_t(d[5]) << 8) | d[6];
            m_offset = 0;
            m_piece.clear();
        }
        guard.unlock();
        send({kUpgrade, kStatus, uint8_t(refused ? 1 : 0), uint8_t(m_settings.blockSize >> 8),
              uint8_t(m_settings.blockSize)});
        return;
    }
    case kData:
        guard.unlock();
        Data(module, request, d.data() + 2, d.size() - 2, false, lateMs);
        return;
    case kSum: {
        uint32_t sum = byteSum(m_piece);
        int& falsify = m_stage == Stage::LoaderRunning ? m_faults.badSum : m_faults.loaderBadSum;
        if (falsify > 0) {
            falsify--;
            sum ^= 0x5A5A;
        } else if (m_stage == Stage::LoaderUpload) {
            // A loader block has no WRITE: a verified piece is the loader's.
            Store(m_loaderRam, m_address + m_offset, m_piece);
            m_offset += static_cast<uint32_t>(m_piece.size());
            m_piece.clear();
        }
        guard.unlock();
        send({kUpgrade, kStatus, 0, uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)});
        return;
    }
    case kWrite: {
        if (d.size() < 4) return;
        size_t count = (size_t(d[2]) << 8) | d[3];
        bool refused = m_stage != Stage::LoaderRunning || count != m_piece.size() || m_faults.refuseWrite != 0;
        // (WRITE exists only in the firmware stage, so its fault needs no scope.)
        if (m_faults.refuseWrite > 0) m_faults.refuseWrite--;
        if (!refused) {
            Store(m_flash, m_address + m_offset, m_piece);
            m_offset += static_cast<uint32_t>(count);
        }
        m_piece.clear();
        guard.unlock();
        send({kUpgrade, kStatus, uint8_t(refused ? 1 : 0)});
        return;
    }
    case kLoad: {
        if (m_stage != Stage::LoaderUpload && m_stage != Stage::LoaderRunning) return;
        m_stage = Stage::LoaderRunning;
        m_loaderStarted = true;
        m_piece.clear();
        bool answer = !m_faults.loadSilent && !(m_faults.loadDropSeconds >= 0 && m_faults.loadVanish);
        bool later = m_faults.loadDropAfterMs >= 0;
        bool faulted = m_faults.loadDropSeconds >= 0 || later || m_faults.loadHold;
        // A loader that does not know the unit's serial number starts afresh
        // under the default one: it leaves its link and comes back as DEADDEAD.
        bool anonymous = !faulted && m_settings.anonymousLoader;
        bool drop = (faulted || anonymous) && m_dropOff;
        if (drop && m_faults.loadVanish) m_announcement = {kUpgrade, kLoad};
        DropOff dropOff = drop ? m_dropOff : nullptr;
        int ms = m_faults.loadHold ? -1
                 : later           ? m_faults.awayAfterLoadMs
                 : anonymous       ? kAnonymousAwayMs
                                   : m_faults.loadDropSeconds * 1000;
        int afterMs = later ? m_faults.loadDropAfterMs : anonymous ? kAnonymousDropAfterMs : 0;
        std::string as = m_faults.deadDead || m_settings.anonymousLoader ? "DEADDEAD" : "";
        guard.unlock();
        if (answer) send({kUpgrade, kLoad});
        if (dropOff) dropOff(ms, as, afterMs);
        return;
    }
    case kReboot: {
        m_reboots++;
        m_stage = Stage::Application;
        m_piece.clear();
        RunningFirmware firmware;
        // A boot check that refuses the new image falls back to the firmware that ran before.
        bool identified = !m_faults.bootFallback && ReadIdentity(firmware);
        Adopt adopt = identified ? m_adopt : nullptr;
        DropOff dropOff = m_faults.stayAfterReboot ? nullptr : m_dropOff;
        int away = m_faults.rebootMs >= 0 ? m_faults.rebootMs : m_settings.rebootMs;
        guard.unlock();
        if (adopt) adopt(firmware);
        if (dropOff) dropOff(away, "", 0);
        return;
    }
    default:
        return;
    }
}

void Upgrade::Data(SimModule& module, const Packet& request, const uint8_t* bytes, size_t count, bool uei, int lateMs) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (uei) m_requests[kDataUEI]++;
    bool taken = m_stage != Stage::Application;
    bool firmware = m_stage == Stage::LoaderRunning && !uei;
    bool dropped = false, short_ = false;
    if (firmware && m_faults.dropData > 0 && --m_faults.dropData == 0) dropped = true;
    if (firmware && !dropped && m_faults.wrongCount > 0 && --m_faults.wrongCount == 0) short_ = true;
    if (taken && !dropped && !short_) m_piece.insert(m_piece.end(), bytes, bytes + count);
    guard.unlock();
    if (dropped) return;
    if (uei) {
        uint8_t index = request.data[2] & 0x1F;
        if (taken)
            module.Send({request.address, {kUpgrade, uint8_t(kDataUEI | 0xC0), index}});
        else
            module.Send(
                {request.address, {kUpgrade, uint8_t(kDataUEI | 0xC0), uint8_t(0x80 | index), kErrInvalidOption}});
        return;
    }
    uint8_t took = taken ? static_cast<uint8_t>(short_ ? count - 1 : count) : 0;
    if (lateMs > 0)
        module.ReplyLate(lateMs, {request.address, {kUpgrade, kData, took}});
    else
        module.Send({request.address, {kUpgrade, kData, took}});
}

void Upgrade::Store(Segments& memory, uint32_t address, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    uint64_t start = address;
    uint64_t end = std::min<uint64_t>(start + bytes.size(), uint64_t(1) << 32);
    size_t length = static_cast<size_t>(end - start);
    // The segment before the address joins when it reaches it; so does every one the bytes reach.
    auto first = memory.upper_bound(address);
    if (first != memory.begin()) {
        auto before = std::prev(first);
        if (before->first + uint64_t(before->second.size()) >= start) first = before;
    }
    if (first == memory.end() || first->first > end) {
        memory[address].assign(bytes.begin(), bytes.begin() + static_cast<long>(length));
        return;
    }
    uint64_t base = std::min<uint64_t>(first->first, start);
    std::vector<uint8_t> merged;
    if (first->first <= start)
        merged.swap(first->second); // grows in place: appending is cheap
    else
        merged.resize(static_cast<size_t>(first->first - base));
    uint64_t top = std::max<uint64_t>(end, base + merged.size());
    auto next = first;
    while (next != memory.end() && next->first <= end) {
        top = std::max<uint64_t>(top, next->first + uint64_t(next->second.size()));
        ++next;
    }
    merged.resize(static_cast<size_t>(top - base));
    for (auto it = first; it != next; ++it)
        if (!it->second.empty())
            std::copy(it->second.begin(), it->second.end(), merged.begin() + static_cast<long>(it->first - base));
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(length),
              merged.begin() + static_cast<long>(start - base));
    memory.erase(first, next);
    memory[static_cast<uint32_t>(base)] = std::move(merged);
}

bool Upgrade::ReadIdentity(RunningFirmware& firmware) const {
    auto segment = m_flash.upper_bound(kIdentityAddress);
    if (segment == m_flash.begin()) return false;
    --segment;
    uint64_t at = kIdentityAddress - segment->first;
    if (at + 16 > segment->second.size()) return false;
    const uint8_t* r = segment->second.data() + at;
    if (r[0] != 'O' || r[1] != 'V' || r[2] != 'F' || r[3] != 'W') return false;
    firmware.major = r[4];
    firmware.minor = r[5];
    firmware.patch = r[6];
    firmware.build = uint32_t(r[8]) | (uint32_t(r[9]) << 8) | (uint32_t(r[10]) << 16) | (uint32_t(r[11]) << 24);
    return true;
}

Segments Upgrade::Flash() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_flash;
}

Segments Upgrade::LoaderRam() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_loaderStarted ? m_loaderRam : Segments();
}

bool Upgrade::AnonymousLoader() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_settings.anonymousLoader;
}

void Upgrade::SetAnonymousLoader(bool anonymous) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_settings.anonymousLoader = anonymous;
}

bool Upgrade::LoaderRunning() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stage == Stage::LoaderRunning;
}

int Upgrade::Reboots() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reboots;
}

std::map<int, int> Upgrade::Requests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

} // namespace sim
