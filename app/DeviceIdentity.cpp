/*
 * DeviceIdentity: finding the device an update started on, and only it.
 */
#include "DeviceIdentity.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "Log.h"
#include "Parameters.h"
#include "autoGen_SystemClass_CPP.h"
#include "discover.h"

using Tavrin::Orvane::Module;
using Tavrin::Orvane::SystemClass;

namespace {

const uint8_t kChipIdOption = 39;

std::vector<linkSpec> usbDevices() {
    std::vector<linkSpec> found;
    aDiscovery_EnumerateModules(
        USB,
        [](const linkSpec* spec, bool* flag, void* reference) {
            static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
            *flag = true;
            return true;
        },
        &found, 0);
    return found;
}

std::string placeOf(const linkSpec& spec) {
    char text[aLINKSPEC_PLACE_SIZE];
    aLinkSpec_USBPlace(&spec, text, sizeof text);
    return text;
}

} // namespace

bool ReadChipId(Module& device, uint32_t words[4]) {
    SystemClass system;
    system.init(&device, 0);
    uint32_t read[4] = {};
    for (uint8_t j = 0; j < 4; ++j)
        if (system.getUEI32(kChipIdOption, j, &read[3 - j]) != aErrNone) return false;
    memcpy(words, read, sizeof read);
    return true;
}

std::string ChipIdText(const uint32_t words[4]) {
    char text[40];
    snprintf(text, sizeof text, "%08X:%08X:%08X:%08X", words[0], words[1], words[2], words[3]);
    return text;
}

bool ParseChipId(const std::string& text, uint32_t words[4]) {
    unsigned w[4];
    int used = 0;
    if (text.size() != 35 || sscanf(text.c_str(), "%8x:%8x:%8x:%8x%n", &w[0], &w[1], &w[2], &w[3], &used) != 4 ||
        used != 35)
        return false;
    for (int i = 0; i < 4; ++i)
        words[i] = w[i];
    return true;
}

DeviceIdentity::DeviceIdentity(uint32_t serial) : m_serial(serial) {}

void DeviceIdentity::Remember(Module& device) {
    if (device.getLinkSpecifier(&m_spec) != aErrNone) m_spec = linkSpec{};
    m_place = m_spec.type == USB ? placeOf(m_spec) : "";
    uint32_t words[4];
    if (ReadChipId(device, words)) KnowChipId(words);
    int others = 0;
    if (m_spec.type == USB)
        for (const linkSpec& other : usbDevices())
            if (other.serialNumber == kDefaultSerialNumber && (m_place.empty() || placeOf(other) != m_place)) others++;
    Log::log(DEBUG_Updater, "Device %08X is at USB place '%s'; %d other loader(s) on the bus; chip identifier %s.\n",
             m_serial, m_place.c_str(), others, m_haveWords ? ChipIdText(m_words).c_str() : "not reported");
}

void DeviceIdentity::KnowChipId(const uint32_t words[4]) {
    memcpy(m_words, words, sizeof m_words);
    m_haveWords = true;
}

void DeviceIdentity::Untied(const char* where) {
    char text[600];
    snprintf(text, sizeof text,
             "A loader %s answers as DEADDEAD, and nothing ties it to device %08X (%s): nothing was written to it. "
             "If it is the unit you mean, update it on purpose with -d DEADDEAD",
             where, m_serial,
             m_haveWords ? "it does not report its chip identifier"
             : m_spec.type == TCPIP
                 ? "the device reported no chip identifier, and an address on the network is no proof of a unit"
                 : "the device reported no chip identifier, and the host does not name its USB port");
    m_untied = text;
}

DeviceIdentity::Verdict DeviceIdentity::Judge(Module& device, bool atPlace) {
    SystemClass system;
    system.init(&device, 0);
    uint32_t read = 0;
    // A loader busy starting may not answer yet: not a verdict on who it is.
    if (system.getSerialNumber(&read) != aErrNone) return Verdict::Silent;
    char text[300];
    uint32_t words[4];
    if (m_haveWords && ReadChipId(device, words)) {
        if (memcmp(words, m_words, sizeof words) == 0) return Verdict::Same;
        snprintf(text, sizeof text,
                 "The unit found again reports chip identifier %s, not %s of device %08X: stopped, nothing more is "
                 "written",
                 ChipIdText(words).c_str(), ChipIdText(m_words).c_str(), m_serial);
        m_reason = text;
        return Verdict::Other;
    }
    if (read == m_serial) return Verdict::Same;
    if (read != kDefaultSerialNumber) {
        snprintf(text, sizeof text,
                 "The device found again answers as %08X, not as %08X or its loader: stopped, nothing more is written",
                 read, m_serial);
        m_reason = text;
        return Verdict::Other;
    }
    if (atPlace) return Verdict::Same;
    Untied(m_spec.type == TCPIP ? "at the device's network address" : "on USB");
    return Verdict::Untied;
}

DeviceIdentity::Found DeviceIdentity::ConnectUsb(Module& device, bool anyPlace) {
    // The device under its own serial number first, then the loaders it may be.
    std::vector<linkSpec> candidates;
    std::vector<linkSpec> found = usbDevices();
    for (const linkSpec& spec : found)
        if (spec.serialNumber == m_serial) candidates.insert(candidates.begin(), spec);
    for (const linkSpec& spec : found) {
        if (spec.serialNumber != kDefaultSerialNumber || m_serial == kDefaultSerialNumber) continue;
        std::string place = placeOf(spec);
        // With a place, only the loader there can be the device; without one,
        // only loaders whose place the host cannot name either (the same port would not be named).
        if (anyPlace || (m_place.empty() ? place.empty() : place == m_place)) candidates.push_back(spec);
    }
    for (const linkSpec& spec : candidates) {
        if (device.connectFromSpec(spec) != aErrNone || !device.isConnected()) {
            device.disconnect(); // another program holds it, or it went away
            continue;
        }
        bool atPlace = !m_place.empty() && placeOf(spec) == m_place;
        Verdict verdict = Judge(device, atPlace);
        if (verdict == Verdict::Same) {
            Log::log(DEBUG_Updater, "Device %08X found again as %08X at USB place '%s'.\n", m_serial, spec.serialNumber,
                     placeOf(spec).c_str());
            m_reason.clear();
            m_untied.clear();
            return Found::Same;
        }
        device.disconnect();
        // Another unit at the device's own place, or under its serial number: stop.
        if (verdict == Verdict::Other && (atPlace || spec.serialNumber == m_serial)) return Found::Other;
        if (verdict == Verdict::Other) m_reason.clear(); // merely another unit's loader
    }
    return Found::NotYet;
}

DeviceIdentity::Found DeviceIdentity::Connect(Module& device) {
    device.disconnect();
    if (OverUsb()) return ConnectUsb(device, false);
    if (device.connectFromSpec(m_spec) != aErrNone || !device.isConnected()) {
        device.disconnect();
        return Found::NotYet;
    }
    switch (Judge(device, false)) {
    case Verdict::Same:
        m_untied.clear();
        return Found::Same;
    case Verdict::Other:
        device.disconnect();
        return Found::Other;
    default:
        // Untied stays untied; still, the device itself may come back there.
        device.disconnect();
        return Found::NotYet;
    }
}

DeviceIdentity::Found DeviceIdentity::Confirm(Module& device) {
    linkSpec spec{};
    if (device.getLinkSpecifier(&spec) == aErrNone) m_spec = spec;
    if (Judge(device, false) == Verdict::Same) return Found::Same;
    if (m_reason.empty() && m_untied.empty())
        Untied(m_spec.type == TCPIP ? "at the device's network address" : "on USB");
    return Found::Other;
}

DeviceIdentity::Found DeviceIdentity::FindParked(Module& device) {
    m_spec.type = USB;
    return ConnectUsb(device, true);
}

const std::string& DeviceIdentity::Reason() const {
    return m_reason.empty() ? m_untied : m_reason;
}
