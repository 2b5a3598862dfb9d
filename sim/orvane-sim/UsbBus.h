/*
 * UsbBus: a virtual USB bus that gives simulated modules a USB face, so that
 * a program using libusb (or the whole Updater) talks to them as it would to
 * real devices, through its real USB code.
 *
 * The bus is a umockdev testbed: each plugged module is a sysfs device with
 * its descriptors and a device node under /dev/bus/usb, whose usbfs requests
 * (URBs) this class answers. Programs reach the bus when started with the
 * environment that Environment() lists (the umockdev preload library and the
 * testbed's directory); the bus must outlive them. Bulk OUT data goes to the
 * module as the bytes of its link; what the module sends waits for the
 * host's IN transfers.
 *
 * A HID device (an i.MX boot ROM) is a USB device too: one HID interface
 * with an interrupt IN endpoint; the host's SET_REPORT control transfers are
 * its output reports, and its input reports go to interrupt IN transfers.
 * While the kernel's HID driver holds the interface (until a host detaches
 * it, as libusb programs do before claiming) the host reaches the reports
 * through a hidraw node below the interface instead (HidrawNode, made by the
 * owner); a host cannot claim the interface meanwhile.
 *
 * Faults for tests: failing or stalled IN transfers, unplugging and plugging
 * back (optionally under another serial number), and a record of the size of
 * every bulk OUT transfer.
 */
#ifndef SIM_USBBUS_H
#define SIM_USBBUS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimModule.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace sim {

// What a HID device shows and where its output reports go. The owner keeps it
// alive while its device is on the bus.
struct HidFunction {
    uint16_t vendor = 0, product = 0;
    std::string manufacturer, productName;
    std::vector<uint8_t> reportDescriptor;
    // An output report from a libusb host (SET_REPORT), report ID first; called outside the bus's locks.
    std::function<void(const std::vector<uint8_t>& report)> onReport;
    // A host detached the kernel's driver: the hidraw node goes. Called from the bus's thread.
    std::function<void()> onUnbind;
};

class UsbBus {
  public:
    UsbBus();  // makes the testbed (and sets UMOCKDEV_DIR in this process)
    ~UsbBus(); // unplugs everything and removes the testbed
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // The variables a program needs in its environment to see this bus: NAME=VALUE.
    std::vector<std::string> Environment() const;
    std::string Root() const;

    // Device nodes plugged from now on are FIFOs that a host's poll sees ready
    // only while a URB waits to be reaped (the default), or plain files, which
    // make the host's libusb reap in a loop (for comparison).
    void SetPollableNodes(bool pollable);

    // Plugs a module in; its link is this device from now on. Throws std::runtime_error on failure.
    void Plug(SimModule& module, const UsbFace& face = UsbFace());
    // Unplugs the device whose serial string is this text; false when none is plugged.
    bool Unplug(const std::string& serialText);
    // Plugs an unplugged device back in, under another serial string if one is given.
    bool Replug(const std::string& serialText, const std::string& newSerialText = "");

    // The same for a module's device, whatever its serial string (two modules may show the same one).
    bool Unplug(const SimModule& module);
    bool Replug(const SimModule& module, const std::string& newSerialText = "");

    // Plugs a HID device in, its kernel driver bound (a new device number each time). Throws std::runtime_error.
    void PlugHid(HidFunction& function);
    bool UnplugHid(const HidFunction& function);
    // Queues an input report (ID first) for the interrupt IN transfers of a libusb host.
    bool SendReport(const HidFunction& function, const std::vector<uint8_t>& report);
    // Whether the kernel's driver still holds the HID interface (its reports go to hidraw then).
    bool HidDriverBound(const HidFunction& function) const;
    // The HID interface's sysfs path (the hidraw node's parent), "" while unplugged.
    std::string HidInterfacePath(const HidFunction& function) const;

    // The next count IN transfers of that device fail (as a transfer error).
    bool FailIn(const std::string& serialText, int count);
    // The next IN transfer stalls: the host must clear the halt.
    bool StallIn(const std::string& serialText);
    // Sizes of the bulk OUT transfers the host made to that device, in order.
    std::vector<int> OutTransfers(const std::string& serialText) const;
    // How often the host cleared a halt on that device's endpoints.
    int ClearedHalts(const std::string& serialText) const;
    // The serial string the module's device shows now, or the one it was plugged with.
    std::string SerialText(const SimModule& module, bool original) const;
    // Whether the module's device is plugged in now.
    bool Plugged(const SimModule& module) const;
    // Whether a host holds the device's interface.
    bool Claimed(const std::string& serialText) const;

    struct Device; // one plugged (or unplugged) device; in UsbBus.cpp

    // The testbed itself, for other kinds of device nodes on the same bus (HidrawNode).
    UMockdevTestbed* Testbed() const;
    // Held for every change of the testbed's devices: plugs and unplugs come from several threads.
    std::recursive_mutex& TestbedLock() const;

  private:
    Device* Find(const std::string& serialText) const;
    Device* Find(const HidFunction& function) const;
    void Create(Device& device);
    // Unplugs that device (false when it is not plugged in), and plugs it back.
    bool Remove(Device* device);
    // Lets go of unplugged plugs that no host holds any more.
    void Sweep();
    bool Restore(Device* device, const std::string& newSerialText);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace sim

#endif
