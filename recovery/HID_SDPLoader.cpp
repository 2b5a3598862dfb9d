/*
 * HID_SDPLoader: the USB HID transport of the serial download protocol.
 */
#include "HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include "Log.h"

HID_SDPLoader::HID_SDPLoader(uint16_t vendor, uint16_t product) : m_vendor(vendor), m_product(product) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (m_handle) hid_close(m_handle);
    m_handle = nullptr;
    hid_exit();
}

bool HID_SDPLoader::init() {
    hid_init();
    m_handle = hid_open(m_vendor, m_product, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(m_handle));
    return m_handle != nullptr;
}

long HID_SDPLoader::writeData(const SDPBytes& packet) {
    if (!m_handle) return -1;
    return hid_write(m_handle, packet.data(), packet.size());
}

long HID_SDPLoader::readData(SDPBytes& out, uint32_t timeoutMs) {
    if (!m_handle) return 0;
    long total = 0;
    // Each report is one read. A reply ends with its report 4 (the status or
    // data word): waiting out the timeout after it would only add the timeout
    // to every command. Otherwise the exchange ends with a read that times out,
    // and a device that keeps sending cannot hold the caller.
    for (int reports = 0; reports < 64; ++reports) {
        unsigned char buffer[65];
        int n = hid_read_timeout(m_handle, buffer, sizeof buffer, static_cast<int>(timeoutMs));
        if (n <= 0) break;
        int taken = buffer[0] == 3 && n > 5 ? 5 : n;
        out.insert(out.end(), buffer, buffer + taken);
        total += taken;
        if (buffer[0] == 4) break;
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const SDPBytes& reply, uint32_t index, uint32_t& word) {
    if (reply.size() != 70 || index > 15) return false;
    size_t at = index + 6;
    word |= static_cast<uint32_t>(reply[at]) | static_cast<uint32_t>(reply[at + 1]) << 8 |
            static_cast<uint32_t>(reply[at + 2]) << 16 | static_cast<uint32_t>(reply[at + 3]) << 24;
    return true;
}
