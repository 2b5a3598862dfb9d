/*
 * HidrawNode: a USB HID device on the virtual USB bus, as the kernel's
 * hidraw driver shows it: a "hid" device in sysfs (its HID_ID names bus,
 * vendor and product) with a /dev/hidrawN node whose writes are output
 * reports and whose reads are input reports, one per read. A program using
 * hidapi's hidraw back end finds it through udev and opens it.
 *
 * Reports the host writes go to the receiver; Send queues input reports,
 * which the node's poll shows readable while any waits.
 */
#ifndef SIM_HIDRAWNODE_H
#define SIM_HIDRAWNODE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UsbBus.h"

namespace sim {

class HidrawNode {
  public:
    // One output report from the host, report ID first.
    typedef std::function<void(const std::vector<uint8_t>& report)> Receiver;

    HidrawNode(UsbBus& bus, uint16_t vendor, uint16_t product, const std::string& name,
               const std::vector<uint8_t>& reportDescriptor, Receiver receiver);
    ~HidrawNode();
    HidrawNode(const HidrawNode&) = delete;
    HidrawNode& operator=(const HidrawNode&) = delete;

    // Plugs the device in (a new node each time), below parent (a USB interface's
    // sysfs path) or on its own; throws std::runtime_error.
    void Plug(const std::string& parent = "");
    void Unplug();
    bool Plugged() const;
    // Queues one input report (report ID first) for the host.
    void Send(const std::vector<uint8_t>& report);
    std::string DevNode() const;
    const std::vector<uint8_t>& ReportDescriptor() const { return m_descriptor; }
    // Output reports the host wrote, and read calls it made, since the start.
    int Writes() const;
    int Reads() const;

    struct Plugging; // one plug's node and handler; in HidrawNode.cpp

  private:
    void UpdateNode(); // with m_lock held

    UsbBus& m_bus;
    uint16_t m_vendor, m_product;
    std::string m_name;
    std::vector<uint8_t> m_descriptor; // the report descriptor
    Receiver m_receiver;
    mutable std::mutex m_lock;
    std::deque<std::vector<uint8_t>> m_input; // reports for the host
    std::vector<std::unique_ptr<Plugging>> m_pluggings;
    Plugging* m_current = nullptr; // the plug that is in, or null
    int m_writes = 0, m_reads = 0;
    static int s_next; // hidraw numbers and hid device numbers, process-wide
    friend struct HidrawHooks;
};

} // namespace sim

#endif
