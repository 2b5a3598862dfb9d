/*
 * UsbBus: the usbfs side of a virtual USB device. umockdev hands every
 * request on a device node to this handler in its own worker thread and
 * serialises one device's requests, so no request may wait here: an IN
 * transfer is only recorded when submitted and is filled when the host reaps
 * it and the module has sent something (else the reap answers EAGAIN).
 */
#include "UsbBus.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <stddef.h>
#include <umockdev.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>

namespace sim {

namespace {

const uint8_t kOutEndpoint = 0x01;
const uint8_t kInEndpoint = 0x81;

struct Urb {
    UMockdevIoctlClient* client = nullptr; // who submitted it
    UMockdevIoctlData* urb = nullptr;      // the host's usbdevfs_urb (a reference we hold)
    UMockdevIoctlData* buffer = nullptr;   // its data buffer (a reference we hold), or null
};

void release(Urb& urb) {
    if (urb.buffer) g_object_unref(urb.buffer);
    if (urb.urb) g_object_unref(urb.urb);
    urb = Urb();
}

// Whether the program behind a client still holds its connection. umockdev does
// not always say when a client vanishes (a killed program), so claims and plugs
// look for themselves. Only for clients we hold a reference on.
bool alive(UMockdevIoctlClient* client) {
    return umockdev_ioctl_client_get_connected(client);
}

std::vector<uint8_t> le16(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

std::string withNewline(const std::string& text) {
    return text + "\n";
}

} // namespace

struct UsbBus::Device {
    SimModule* module = nullptr;              // the module behind this face (null for a HID device)
    HidFunction* hid = nullptr;               // a HID device's function (null for a module)
    std::string interfacePath;                // a HID device's interface in sysfs; "" while unplugged
    UsbFace face;                             // vendor, product, serial string, packet sizes
    std::string serialText;                   // the serial string it shows now
    int devnum = 0;                           // its device number on bus 1 (new at every plug)
    int port = 0;                             // the root hub port it is plugged into (kept across plugs)
    std::string syspath;                      // its sysfs path; "" while unplugged
    std::string devnode;                      // /dev/bus/usb/001/NNN
    std::string nodePath;                     // the node in the testbed (what hosts really open)
    mutable std::mutex lock;                  // guards everything below
    std::deque<uint8_t> in;                   // what the module sent, for IN transfers
    std::deque<std::vector<uint8_t>> reports; // HID: input reports, one per interrupt IN transfer
    bool driverBound = true;                  // HID: the kernel's driver holds the interface
    std::deque<Urb> pending;                  // submitted IN transfers, oldest first
    std::deque<Urb> done;                     // completed transfers not reaped yet
    UMockdevIoctlClient* claimedBy = nullptr; // the host holding the interface
    int failIn = 0;                           // IN transfers still to fail
    bool stallIn = false;                     // the next IN transfer stalls
    std::vector<int> outTransfers;            // size of every bulk OUT transfer
    int clearedHalts = 0;                     // CLEAR_HALT requests seen
    // The device node is a FIFO whose write side is free (so a host's poll for a
    // completed URB returns) only while something waits to be reaped; else a
    // host's libusb would reap in a loop. Both fds are this end's; -1: a plain file.
    int nodeFd = -1;       // the FIFO, opened for reading and writing
    bool nodeReady = true; // the FIFO has room: hosts see a URB to reap
    // Unplugged with hosts still holding the node: every request but the reaping
    // of transfers the unplug ended answers ENODEV, as the kernel does.
    bool gone = false;
    int generation = 0; // counts plugs: a handler of an earlier plug is stale

    // Called with lock held after every change.
    void UpdateNode() {
        if (nodeFd < 0) return;
        bool ready = gone || !done.empty() || (!pending.empty() && HasIn());
        if (ready == nodeReady) return;
        static char page[65536];
        if (ready) {
            while (read(nodeFd, page, sizeof page) > 0) {
            }
        } else {
            while (write(nodeFd, page, sizeof page) > 0) {
            }
        }
        nodeReady = ready;
    }

    // Whether a waiting IN transfer can complete now.
    bool HasIn() const { return stallIn || failIn > 0 || !in.empty() || !reports.empty(); }

    uint16_t Product() const {
        if (hid) return hid->product;
        return face.product >= 0 ? static_cast<uint16_t>(face.product) : module->Description().model;
    }

    // A HID device: one interface of class 3 with its HID descriptor and an interrupt IN endpoint.
    std::vector<uint8_t> HidDescriptors() const {
        std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
        for (uint16_t v : {hid->vendor, hid->product, static_cast<uint16_t>(0x0001)})
            for (uint8_t b : le16(v))
                d.push_back(b);
        d.insert(d.end(), {1, 2, 0, 1}); // no serial number string
        std::vector<uint8_t> length = le16(static_cast<uint16_t>(hid->reportDescriptor.size()));
        std::vector<uint8_t> c = {
            9, 2,    34,          0,    1,  1, 0,    0xC0,      50, // configuration: 34 bytes, one interface
            9, 4,    0,           0,    1,  3, 0,    0,         0,  // interface 0: HID, one endpoint
            9, 0x21, 0x10,        0x01, 0,  1, 0x22, length[0], length[1],
            7, 5,    kInEndpoint, 3,    64, 0, 1}; // interrupt IN, 64 bytes, every 1 ms
        d.insert(d.end(), c.begin(), c.end());
        return d;
    }

    std::vector<uint8_t> Descriptors() const {
        if (hid) return HidDescriptors();
        uint16_t product = face.product >= 0 ? static_cast<uint16_t>(face.product) : module->Description().model;
        std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
        for (uint16_t v : {face.vendor, product, static_cast<uint16_t>(0x0100)})
            for (uint8_t b : le16(v))
                d.push_back(b);
        d.insert(d.end(), {1, 2, 3, 1});
        // Configuration 1: one vendor interface (FF/88/10) with a bulk OUT and a bulk IN endpoint.
        std::vector<uint8_t> c = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0x88, 0x10, 0};
        std::vector<uint8_t> out = {7, 5, kOutEndpoint, 2}, in = {7, 5, kInEndpoint, 2};
        for (uint8_t b : le16(face.outMaxPacket))
            out.push_back(b);
        for (uint8_t b : le16(face.inMaxPacket))
            in.push_back(b);
        out.push_back(0);
        in.push_back(0);
        c.insert(c.end(), out.begin(), out.end());
        c.insert(c.end(), in.begin(), in.end());
        d.insert(d.end(), c.begin(), c.end());
        return d;
    }

    // The answer to a control request: GET_DESCRIPTOR, and a HID device's class
    // requests (SET_REPORT's data, report ID first, goes to output); false stalls it.
    bool Control(const uint8_t* setup, size_t available, std::vector<uint8_t>& reply,
                 std::vector<uint8_t>& output) const {
        uint8_t requestType = setup[0], request = setup[1];
        uint8_t index = setup[2], type = setup[3];
        uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
        if (hid && requestType == 0x21 && request == 0x09) { // SET_REPORT
            if (!driverBound && length > 0 && available >= 8u + length) {
                output.assign(setup + 8, setup + 8 + length);
                return true;
            }
            return false;
        }
        if (hid && requestType == 0x21 && request == 0x0A) return true; // SET_IDLE
        if (hid && requestType == 0x81 && request == 6 && type == 0x22) {
            reply = hid->reportDescriptor;
            if (reply.size() > length) reply.resize(length);
            return true;
        }
        if (requestType != 0x80 || request != 6) return false;
        std::vector<uint8_t> all = Descriptors();
        if (type == 1) {
            reply.assign(all.begin(), all.begin() + 18);
        } else if (type == 2 && index == 0) {
            reply.assign(all.begin() + 18, all.end());
        } else if (type == 3) {
            std::string text;
            if (index == 0) {
                reply = {4, 3, 0x09, 0x04}; // US English only
            } else {
                text = index == 1   ? (hid ? hid->manufacturer : "Tavrin")
                       : index == 2 ? ProductString()
                       : index == 3 ? serialText
                                    : "";
                if (index > 3) return false;
                reply = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
                for (char ch : text)
                    reply.insert(reply.end(), {static_cast<uint8_t>(ch), 0});
            }
        } else {
            return false;
        }
        if (reply.size() > length) reply.resize(length);
        return true;
    }

    // The product string: the maker's name for the model is not the simulator's business.
    std::string ProductString() const {
        if (hid) return hid->productName;
        return "Orvane module " + std::to_string(module->Description().model);
    }
};

// One plug of a device: what its node's handler answers for. Once the device
// is unplugged the plug is stale: its hosts can still reap the transfers the
// unplug ended (as the kernel lets them), everything else answers ENODEV, and
// the plug is let go once no host holds its node. The fields below handler are
// guarded by the device's lock.
struct Plugging {
    UsbBus::Device* device = nullptr;       // the device plugged
    int generation = 0;                     // its plug count then
    UMockdevIoctlBase* handler = nullptr;   // answers the node's requests while hosts hold it
    std::string devnode;                    // the node it answers on
    int nodeFd = -1;                        // the node's FIFO, this end
    bool stale = false;                     // the device was unplugged since
    std::deque<Urb> ended;                  // stale: transfers ended by the unplug, not reaped yet
    std::set<UMockdevIoctlClient*> clients; // hosts that sent requests and have not gone
};

struct UsbBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::recursive_mutex testbedLock; // one plug or unplug at a time, from whichever thread
    std::vector<std::unique_ptr<Device>> devices;
    // Every plug so far: a node stays answered (ENODEV) for hosts that still
    // hold it after an unplug, until the bus ends.
    std::vector<std::unique_ptr<Plugging>> pluggings;
    int nextDevnum = 2;
    int nextPort = 1;      // each device its own port of the root hub, in the order they are plugged
    bool fifoNodes = true; // device nodes are FIFOs that show when a URB waits
};

namespace {

usbdevfs_urb readUrb(UMockdevIoctlData* data) {
    usbdevfs_urb urb;
    memcpy(&urb, data->data, sizeof urb);
    return urb;
}

void finishUrb(UMockdevIoctlData* data, int status, int actual) {
    usbdevfs_urb urb = readUrb(data);
    urb.status = status;
    urb.actual_length = actual;
    umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8*>(&urb), sizeof urb);
}

void answer(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

// What a request answers: its result and, for -1, the error number.
struct Reply {
    long result;
    int error;
};
const Reply kDone = {0, 0};

// One request on its way through a handler.
struct Request {
    UsbBus::Device* device;         // whose node it came to
    UMockdevIoctlClient* client;    // the program that asked
    UMockdevIoctlData* arg;         // the request's argument
    std::vector<uint8_t> forModule; // OUT data, given to the module once the lock is released
    std::vector<uint8_t> forHid;    // an output report, given to the HID function once the lock is released
    bool unbound = false;           // the kernel's HID driver was detached: the owner hears once the lock is released
};

// A request whose memory could not be read.
Reply fault(GError* error) {
    if (error) g_error_free(error);
    return {-1, EFAULT};
}

// Each handler runs with the device's lock held.

Reply getCapabilities(Request& r) {
    GError* error = nullptr;
    UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(r.arg, 0, sizeof(uint32_t), &error);
    if (!caps) return fault(error);
    uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
    umockdev_ioctl_data_update(caps, 0, reinterpret_cast<guint8*>(&value), sizeof value);
    g_object_unref(caps);
    return kDone;
}

Reply connectInfo(Request& r) {
    GError* error = nullptr;
    UMockdevIoctlData* info = umockdev_ioctl_data_resolve(r.arg, 0, sizeof(usbdevfs_connectinfo), &error);
    if (!info) return fault(error);
    usbdevfs_connectinfo value{static_cast<unsigned int>(r.device->devnum), 0};
    umockdev_ioctl_data_update(info, 0, reinterpret_cast<guint8*>(&value), sizeof value);
    g_object_unref(info);
    return kDone;
}

// The kernel's driver on a HID interface: GETDRIVER names it, a DISCONNECT detaches it.
Reply getDriver(Request& r) {
    GError* error = nullptr;
    UMockdevIoctlData* arg = umockdev_ioctl_data_resolve(r.arg, 0, sizeof(usbdevfs_getdriver), &error);
    if (!arg) return fault(error);
    usbdevfs_getdriver value;
    memcpy(&value, arg->data, sizeof value);
    if (!r.device->hid || !r.device->driverBound || value.interface != 0) {
        g_object_unref(arg);
        return {-1, ENODATA};
    }
    snprintf(value.driver, sizeof value.driver, "usbhid");
    umockdev_ioctl_data_update(arg, 0, reinterpret_cast<guint8*>(&value), sizeof value);
    g_object_unref(arg);
    return kDone;
}

void unbind(Request& r) {
    if (r.device->hid && r.device->driverBound) {
        r.device->driverBound = false;
        r.unbound = true;
    }
}

Reply driverIoctl(Request& r) {
    GError* error = nullptr;
    UMockdevIoctlData* arg = umockdev_ioctl_data_resolve(r.arg, 0, sizeof(usbdevfs_ioctl), &error);
    if (!arg) return fault(error);
    usbdevfs_ioctl value;
    memcpy(&value, arg->data, sizeof value);
    g_object_unref(arg);
    if (value.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (!r.device->hid || !r.device->driverBound || value.ifno != 0) return {-1, ENODATA};
        unbind(r);
        return kDone;
    }
    if (value.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) return kDone; // nothing rebinds here
    return {-1, ENOTTY};
}

// Whether a process other than this simulator and the asking one has the
// device's node open. A claim lasts while its program keeps the node open,
// as the kernel sees it; umockdev can go on taking a killed program's
// connection for a live one (a claim that outlived its process, seen on a
// busy machine), so the node's holders decide. Conservative: any other
// holder (a discovery reading the serial string, say) counts.
bool anotherHolder(const std::string& nodePath) {
    DIR* proc = opendir("/proc");
    if (!proc) return true;
    int holders = 0;
    const pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        std::string fds = std::string("/proc/") + entry->d_name + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (!dir) continue;
        bool holds = false;
        while (dirent* fd = readdir(dir)) {
            if (fd->d_name[0] == '.') continue;
            char target[512];
            ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && static_cast<size_t>(n) == nodePath.size() &&
                nodePath.compare(0, nodePath.size(), target, n) == 0) {
                holds = true;
                break;
            }
        }
        closedir(dir);
        if (holds) holders++;
    }
    closedir(proc);
    return holders > 1; // the asking program holds it too
}

Reply claimInterface(Request& r) {
    // The kernel's HID driver holds the interface until a host detaches it.
    if (r.device->hid && r.device->driverBound) return {-1, EBUSY};
    // One host at a time: another program's claim is refused, as the kernel does;
    // a program that has gone (killed, say) holds no claim.
    if (r.device->claimedBy && r.device->claimedBy != r.client && alive(r.device->claimedBy)) {
        if (anotherHolder(r.device->nodePath)) return {-1, EBUSY};
        // Its program is gone: so are the transfers it left, which must not take the next host's bytes.
        for (auto* list : {&r.device->pending, &r.device->done})
            for (auto it = list->begin(); it != list->end();) {
                if (it->client == r.device->claimedBy) {
                    release(*it);
                    it = list->erase(it);
                } else {
                    ++it;
                }
            }
    }
    r.device->claimedBy = r.client;
    return kDone;
}

Reply disconnectClaim(Request& r) {
    GError* error = nullptr;
    UMockdevIoctlData* arg = umockdev_ioctl_data_resolve(r.arg, 0, sizeof(usbdevfs_disconnect_claim), &error);
    if (!arg) return fault(error);
    usbdevfs_disconnect_claim value;
    memcpy(&value, arg->data, sizeof value);
    g_object_unref(arg);
    if (value.interface != 0) return {-1, EINVAL};
    unbind(r);
    return claimInterface(r);
}

Reply releaseInterface(Request& r) {
    if (r.device->claimedBy == r.client) r.device->claimedBy = nullptr;
    return kDone;
}

Reply clearHalt(Request& r) {
    r.device->clearedHalts++;
    return kDone;
}

Reply submitUrb(Request& r) {
    UsbBus::Device* device = r.device;
    GError* error = nullptr;
    Urb urb;
    urb.client = r.client;
    urb.urb = umockdev_ioctl_data_resolve(r.arg, 0, sizeof(usbdevfs_urb), &error);
    if (!urb.urb) return fault(error);
    usbdevfs_urb fields = readUrb(urb.urb);
    if (fields.buffer_length > 0) {
        urb.buffer = umockdev_ioctl_data_resolve(urb.urb, offsetof(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(fields.buffer_length), &error);
        if (!urb.buffer) {
            release(urb);
            return fault(error);
        }
    }
    if (fields.type == USBDEVFS_URB_TYPE_CONTROL) {
        std::vector<uint8_t> reply;
        if (fields.buffer_length >= 8 &&
            device->Control(urb.buffer->data, static_cast<size_t>(fields.buffer_length), reply, r.forHid)) {
            if (!reply.empty())
                umockdev_ioctl_data_update(urb.buffer, 8, reply.data(), static_cast<gint>(reply.size()));
            finishUrb(urb.urb, 0, static_cast<int>(reply.size() + r.forHid.size()));
        } else {
            finishUrb(urb.urb, -EPIPE, 0);
        }
        device->done.push_back(urb);
    } else if (fields.type == USBDEVFS_URB_TYPE_BULK && !(fields.endpoint & 0x80)) {
        device->outTransfers.push_back(fields.buffer_length);
        if (urb.buffer) r.forModule.assign(urb.buffer->data, urb.buffer->data + fields.buffer_length);
        finishUrb(urb.urb, 0, fields.buffer_length);
        device->done.push_back(urb);
    } else if (fields.type == USBDEVFS_URB_TYPE_BULK ||
               (fields.type == USBDEVFS_URB_TYPE_INTERRUPT && device->hid && fields.endpoint == kInEndpoint)) {
        device->pending.push_back(urb); // filled when reaped with data waiting
    } else {
        release(urb);
        return {-1, EINVAL};
    }
    return kDone;
}

// Completes a waiting IN transfer: a stall, a failure, or the bytes the module sent.
void completeIn(UsbBus::Device* device, Urb& urb) {
    if (device->stallIn) {
        device->stallIn = false;
        finishUrb(urb.urb, -EPIPE, 0);
    } else if (device->failIn > 0) {
        device->failIn--;
        finishUrb(urb.urb, -EPROTO, 0);
    } else if (device->hid) {
        // One input report per transfer, cut to the transfer's length.
        std::vector<uint8_t> report = device->reports.front();
        device->reports.pop_front();
        size_t n = std::min(report.size(), static_cast<size_t>(urb.buffer ? urb.buffer->data_len : 0));
        if (n) umockdev_ioctl_data_update(urb.buffer, 0, report.data(), static_cast<gint>(n));
        finishUrb(urb.urb, 0, static_cast<int>(n));
    } else {
        size_t n = std::min(device->in.size(), static_cast<size_t>(urb.buffer ? urb.buffer->data_len : 0));
        std::vector<uint8_t> bytes(device->in.begin(), device->in.begin() + static_cast<long>(n));
        device->in.erase(device->in.begin(), device->in.begin() + static_cast<long>(n));
        if (n) umockdev_ioctl_data_update(urb.buffer, 0, bytes.data(), static_cast<gint>(n));
        finishUrb(urb.urb, 0, static_cast<int>(n));
    }
}

// Gives the host its transfer back: the reap's answer is the URB's address.
Reply handBack(Urb urb, Request& r) {
    GError* error = nullptr;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(r.arg, 0, sizeof(void*), &error);
    if (!slot) {
        release(urb);
        return fault(error);
    }
    umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
    g_object_unref(slot);
    release(urb);
    return kDone;
}

Reply reapUrb(Request& r) {
    UsbBus::Device* device = r.device;
    auto mine = [&r](const Urb& u) { return u.client == r.client; };
    Urb urb;
    auto it = std::find_if(device->done.begin(), device->done.end(), mine);
    if (it != device->done.end()) {
        urb = *it;
        device->done.erase(it);
    } else {
        auto p = std::find_if(device->pending.begin(), device->pending.end(), mine);
        if (p == device->pending.end() || !device->HasIn()) return {-1, EAGAIN};
        urb = *p;
        device->pending.erase(p);
        completeIn(device, urb);
    }
    return handBack(urb, r);
}

Reply discardUrb(Request& r) {
    // The host gave up on a transfer (a time-out or a cancel): it completes with -ENOENT.
    UsbBus::Device* device = r.device;
    gulong target = 0;
    memcpy(&target, r.arg->data, std::min(sizeof target, static_cast<size_t>(r.arg->data_len)));
    auto p = std::find_if(device->pending.begin(), device->pending.end(),
                          [&](const Urb& u) { return u.client == r.client && u.urb->client_addr == target; });
    if (p == device->pending.end()) return {-1, EINVAL};
    finishUrb(p->urb, -ENOENT, 0);
    device->done.push_back(*p);
    device->pending.erase(p);
    return kDone;
}

// Hands a stale plug's host a transfer the unplug ended; ENODEV when none is left.
Reply reapEnded(Plugging& plugging, Request& r) {
    auto it =
        std::find_if(plugging.ended.begin(), plugging.ended.end(), [&r](const Urb& u) { return u.client == r.client; });
    if (it == plugging.ended.end()) return {-1, ENODEV};
    Urb urb = *it;
    plugging.ended.erase(it);
    return handBack(urb, r);
}

const struct {
    gulong request;
    Reply (*handle)(Request&);
} kRequests[] = {
    {USBDEVFS_GET_CAPABILITIES, getCapabilities},
    {USBDEVFS_CONNECTINFO, connectInfo},
    {USBDEVFS_CLAIMINTERFACE, claimInterface},
    {USBDEVFS_GETDRIVER, getDriver},
    {USBDEVFS_IOCTL, driverIoctl},
    {USBDEVFS_DISCONNECT_CLAIM, disconnectClaim},
    {USBDEVFS_RELEASEINTERFACE, releaseInterface},
    {USBDEVFS_CLEAR_HALT, clearHalt},
    {USBDEVFS_SUBMITURB, submitUrb},
    {USBDEVFS_REAPURBNDELAY, reapUrb},
    {USBDEVFS_DISCARDURB, discardUrb},
};

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Plugging* plugging = static_cast<Plugging*>(user);
    UsbBus::Device* device = plugging->device;
    gulong code = umockdev_ioctl_client_get_request(client);
    Request request{device, client, umockdev_ioctl_client_get_arg(client), {}, {}, false};
    {
        std::lock_guard<std::mutex> hold(device->lock);
        if (plugging->clients.insert(client).second) g_object_ref(client); // held while we know it
        Reply reply = {-1, ENOTTY};
        if (plugging->stale) {
            // A device that is gone: only the transfers its unplug ended can still be reaped.
            reply = code == USBDEVFS_REAPURBNDELAY ? reapEnded(*plugging, request) : Reply{-1, ENODEV};
        } else {
            for (const auto& known : kRequests)
                if (known.request == code) reply = known.handle(request);
        }
        answer(client, reply.result, reply.error);
    }
    if (!request.forModule.empty()) device->module->OnBytes(request.forModule.data(), request.forModule.size());
    if (!request.forHid.empty() && device->hid->onReport) device->hid->onReport(request.forHid);
    if (request.unbound && device->hid->onUnbind) device->hid->onUnbind();
    std::lock_guard<std::mutex> hold(device->lock);
    device->UpdateNode();
    return TRUE;
}

void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Plugging* plugging = static_cast<Plugging*>(user);
    UsbBus::Device* device = plugging->device;
    std::lock_guard<std::mutex> hold(device->lock);
    if (plugging->clients.erase(client)) g_object_unref(client);
    // A host that is gone holds nothing any more: its claim is released, as the kernel does.
    if (device->claimedBy == client) device->claimedBy = nullptr;
    for (auto* list : {&device->pending, &device->done, &plugging->ended}) {
        for (auto it = list->begin(); it != list->end();) {
            if (it->client == client) {
                release(*it);
                it = list->erase(it);
            } else {
                ++it;
            }
        }
    }
    device->UpdateNode();
}

} // namespace

namespace {

// Asking a client whose program has gone whether it is connected makes GIO
// complain about its stream, which is gone too; the answer (no) is what we want.
void quietGoneClients(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (message && strstr(message, "g_io_stream_is_closed")) return;
    g_log_default_handler(domain, level, message, nullptr);
}

} // namespace

UsbBus::UsbBus() : m_impl(new Impl) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, quietGoneClients, nullptr); });
    m_impl->testbed = umockdev_testbed_new();
    if (!m_impl->testbed) throw std::runtime_error("cannot make a umockdev testbed");
}

UsbBus::~UsbBus() {
    for (auto& device : m_impl->devices)
        if (!device->syspath.empty()) Remove(device.get());
    for (auto& plugging : m_impl->pluggings) {
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(m_impl->testbed, plugging->devnode.c_str(), &error);
        if (error) g_error_free(error);
        g_object_unref(plugging->handler);
        if (plugging->nodeFd >= 0) close(plugging->nodeFd);
        std::lock_guard<std::mutex> hold(plugging->device->lock);
        for (Urb& urb : plugging->ended)
            release(urb);
        for (UMockdevIoctlClient* client : plugging->clients)
            g_object_unref(client);
    }
    for (auto& device : m_impl->devices) {
        std::lock_guard<std::mutex> hold(device->lock);
        for (auto* list : {&device->pending, &device->done}) {
            for (Urb& urb : *list)
                release(urb);
            list->clear();
        }
    }
    g_object_unref(m_impl->testbed);
}

UMockdevTestbed* UsbBus::Testbed() const {
    return m_impl->testbed;
}

std::recursive_mutex& UsbBus::TestbedLock() const {
    return m_impl->testbedLock;
}

void UsbBus::SetPollableNodes(bool pollable) {
    m_impl->fifoNodes = pollable;
}

std::string UsbBus::Root() const {
    gchar* root = umockdev_testbed_get_root_dir(m_impl->testbed);
    std::string text = root ? root : "";
    g_free(root);
    return text;
}

std::vector<std::string> UsbBus::Environment() const {
    return {"UMOCKDEV_DIR=" + Root(), "LD_PRELOAD=libumockdev-preload.so.0"};
}

UsbBus::Device* UsbBus::Find(const std::string& serialText) const {
    for (auto& device : m_impl->devices)
        if (!device->hid && device->serialText == serialText) return device.get();
    return nullptr;
}

void UsbBus::Create(Device& device) {
    {
        // A new plug: what hosts of the last one left behind is theirs no more.
        std::lock_guard<std::mutex> hold(device.lock);
        device.generation++;
        device.gone = false;
        for (auto* list : {&device.pending, &device.done}) {
            for (Urb& urb : *list)
                release(urb);
            list->clear();
        }
        device.nodeFd = -1;
        device.nodeReady = true;
        device.reports.clear();
        device.driverBound = true;
    }
    device.devnum = m_impl->nextDevnum++;
    // The device's sysfs name is its place (bus 1, its port), as a kernel names it:
    // a device that re-enumerates, even under another serial string, keeps it.
    if (device.port == 0) device.port = m_impl->nextPort++;
    char name[32], node[64], dev[32], num[16], devpath[16];
    // A device whose port the host cannot name: a name with no port chain in it.
    snprintf(name, sizeof name, device.face.portNamed ? "1-%d" : "usb-unnamed%d", device.port);
    snprintf(devpath, sizeof devpath, "%d", device.port);
    snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", device.devnum);
    snprintf(dev, sizeof dev, "189:%d", device.devnum - 1);
    snprintf(num, sizeof num, "%d", device.devnum);
    uint16_t product = device.Product();
    char vendorText[8], productText[8];
    snprintf(vendorText, sizeof vendorText, "%04x", device.face.vendor);
    snprintf(productText, sizeof productText, "%04x", product);
    device.devnode = node;
    device.nodePath = Root() + node;
    gchar* syspath = umockdev_testbed_add_device(
        m_impl->testbed, "usb", name, nullptr,
        // attributes
        "busnum", "1\n", "devnum", withNewline(num).c_str(), "devpath", withNewline(devpath).c_str(), "speed", "480\n",
        "bConfigurationValue", "1\n", "dev", withNewline(dev).c_str(), "idVendor", withNewline(vendorText).c_str(),
        "idProduct", withNewline(productText).c_str(), "serial", withNewline(device.serialText).c_str(), nullptr,
        // properties
        "DEVNAME", node, "DEVTYPE", "usb_device", "BUSNUM", "001", nullptr);
    if (!syspath) throw std::runtime_error("cannot add a USB device to the testbed");
    {
        std::lock_guard<std::mutex> hold(device.lock);
        device.syspath = syspath;
    }
    g_free(syspath);
    if (device.hid) {
        // What hidapi reads of a HID device's USB side, and the interface its hidraw node hangs below.
        umockdev_testbed_set_attribute(m_impl->testbed, device.syspath.c_str(), "manufacturer",
                                       device.hid->manufacturer.c_str());
        umockdev_testbed_set_attribute(m_impl->testbed, device.syspath.c_str(), "product",
                                       device.hid->productName.c_str());
        std::string interfaceName = std::string(name) + ":1.0";
        gchar* interfacePath = umockdev_testbed_add_device(
            m_impl->testbed, "usb", interfaceName.c_str(), device.syspath.c_str(), "bInterfaceNumber", "00\n",
            "bInterfaceClass", "03\n", "bInterfaceSubClass", "00\n", "bInterfaceProtocol", "00\n", nullptr, "DEVTYPE",
            "usb_interface", "INTERFACE", "3/0/0", "DRIVER", "usbhid", nullptr);
        if (!interfacePath) throw std::runtime_error("cannot add a HID interface to the testbed");
        std::lock_guard<std::mutex> hold(device.lock);
        device.interfacePath = interfacePath;
        g_free(interfacePath);
    }
    std::vector<uint8_t> descriptors = device.Descriptors();
    umockdev_testbed_set_attribute_binary(m_impl->testbed, device.syspath.c_str(), "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));
    std::unique_ptr<Plugging> plugging(new Plugging());
    plugging->device = &device;
    plugging->generation = device.generation;
    plugging->handler = umockdev_ioctl_base_new();
    plugging->devnode = node;
    g_signal_connect(plugging->handler, "handle-ioctl", G_CALLBACK(onIoctl), plugging.get());
    g_signal_connect(plugging->handler, "client-vanished", G_CALLBACK(onVanished), plugging.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(m_impl->testbed, node, plugging->handler, &error)) {
        std::string why = error ? error->message : "unknown";
        if (error) g_error_free(error);
        g_object_unref(plugging->handler);
        throw std::runtime_error("cannot attach the USB handler: " + why);
    }
    Plugging* self = plugging.get();
    m_impl->pluggings.push_back(std::move(plugging));
    // The node the host opens; its requests go to the handler.
    std::string path = Root() + node;
    g_mkdir_with_parents(path.substr(0, path.rfind('/')).c_str(), 0755);
    if (m_impl->fifoNodes && mkfifo(path.c_str(), 0666) == 0) {
        device.nodeFd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (device.nodeFd >= 0) fcntl(device.nodeFd, F_SETPIPE_SZ, 4096);
        self->nodeFd = device.nodeFd;
        std::lock_guard<std::mutex> hold(device.lock);
        device.nodeReady = true;
        device.UpdateNode();
    } else {
        FILE* file = fopen(path.c_str(), "w");
        if (file) fclose(file);
    }
    // Programs already running hear of the new device (their USB library rescans on it).
    umockdev_testbed_uevent(m_impl->testbed, device.syspath.c_str(), "add");
    if (!device.module) return;
    Device* plugged = &device;
    device.module->Attach(
        [plugged](const std::vector<uint8_t>& bytes) {
            Device* self = plugged;
            std::lock_guard<std::mutex> hold(self->lock);
            if (self->syspath.empty()) return false;
            self->in.insert(self->in.end(), bytes.begin(), bytes.end());
            self->UpdateNode();
            return true;
        },
        false);
}

void UsbBus::Plug(SimModule& module, const UsbFace& face) {
    std::lock_guard<std::recursive_mutex> serial(m_impl->testbedLock);
    std::unique_ptr<Device> device(new Device);
    device->module = &module;
    device->face = face;
    char text[16];
    snprintf(text, sizeof text, "%08X", module.Description().serial);
    device->serialText = face.serialText.empty() ? text : face.serialText;
    Create(*device);
    m_impl->devices.push_back(std::move(device));
}

bool UsbBus::Unplug(const std::string& serialText) {
    std::lock_guard<std::recursive_mutex> serial(m_impl->testbedLock);
    return Remove(Find(serialText));
}

bool UsbBus::Remove(Device* device) {
    if (!device || device->syspath.empty()) return false;
    if (device->module) device->module->Detach();
    umockdev_testbed_uevent(m_impl->testbed, device->syspath.c_str(), "remove");
    if (!device->interfacePath.empty()) umockdev_testbed_remove_device(m_impl->testbed, device->interfacePath.c_str());
    umockdev_testbed_remove_device(m_impl->testbed, device->syspath.c_str());
    unlink((Root() + device->devnode).c_str());
    // The node's handler stays for hosts that hold it: they see the device gone.
    {
        std::lock_guard<std::mutex> hold(device->lock);
        device->syspath.clear();
        device->interfacePath.clear();
        device->reports.clear();
        device->gone = true;
        // Transfers in flight end as a disconnect ends them, and hosts are woken to
        // reap them: they are the plug's now, whatever the device does next (a
        // device back at once must not take them from the hosts that wait for them).
        Plugging* plug = nullptr;
        for (auto& p : m_impl->pluggings)
            if (p->device == device && p->generation == device->generation) plug = p.get();
        for (Urb& urb : device->pending) {
            finishUrb(urb.urb, -ENODEV, 0);
            device->done.push_back(urb);
        }
        device->pending.clear();
        device->in.clear();
        device->claimedBy = nullptr;
        device->UpdateNode(); // the node shows ready from now on
        if (plug) {
            plug->stale = true;
            plug->ended.insert(plug->ended.end(), device->done.begin(), device->done.end());
            device->done.clear();
        }
        device->nodeFd = -1; // the plug keeps its FIFO until it is let go
    }
    Sweep();
    return true;
}

void UsbBus::Sweep() {
    // Stale plugs that no host holds any more are let go, with their FIFO and handler.
    auto& all = m_impl->pluggings;
    for (auto it = all.begin(); it != all.end();) {
        Plugging& plug = **it;
        bool unused = false;
        {
            std::lock_guard<std::mutex> hold(plug.device->lock);
            for (auto c = plug.clients.begin(); c != plug.clients.end();) {
                if (alive(*c)) {
                    ++c;
                    continue;
                }
                for (auto* list : {&plug.device->pending, &plug.device->done, &plug.ended})
                    for (auto u = list->begin(); u != list->end();)
                        if (u->client == *c) {
                            release(*u);
                            u = list->erase(u);
                        } else {
                            ++u;
                        }
                if (plug.device->claimedBy == *c) plug.device->claimedBy = nullptr;
                g_object_unref(*c);
                c = plug.clients.erase(c);
            }
            unused = plug.stale && plug.clients.empty();
            if (unused)
                for (Urb& urb : plug.ended)
                    release(urb);
        }
        if (!unused) {
            ++it;
            continue;
        }
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(m_impl->testbed, plug.devnode.c_str(), &error);
        if (error) g_error_free(error);
        g_object_unref(plug.handler);
        if (plug.nodeFd >= 0) close(plug.nodeFd);
        it = all.erase(it);
    }
}

bool UsbBus::Replug(const std::string& serialText, const std::string& newSerialText) {
    std::lock_guard<std::recursive_mutex> serial(m_impl->testbedLock);
    return Restore(Find(serialText), newSerialText);
}

bool UsbBus::Restore(Device* device, const std::string& newSerialText) {
    if (!device || !device->syspath.empty()) return false;
    if (!newSerialText.empty()) device->serialText = newSerialText;
    Create(*device);
    return true;
}

UsbBus::Device* UsbBus::Find(const HidFunction& function) const {
    for (auto& device : m_impl->devices)
        if (device->hid == &function) return device.get();
    return nullptr;
}

void UsbBus::PlugHid(HidFunction& function) {
    std::lock_guard<std::recursive_mutex> serial(m_impl->testbedLock);
    Device* device = Find(function);
    if (device) {
        if (device->syspath.empty()) Create(*device);
        return;
    }
    std::unique_ptr<Device> made(new Device);
    made->hid = &function;
    made->face.vendor = function.vendor;
    made->face.product = function.product;
    made->serialText = "";
    Create(*made);
    m_impl->devices.push_back(std::move(made));
}

bool UsbBus::UnplugHid(const HidFunction& function) {
    std::lock_guard<std::recursive_mutex> serial(m_impl->testbedLock);
    return Remove(Find(function));
}

bool UsbBus::SendReport(const HidFunction& function, const std::vector<uint8_t>& report) {
    Device* device = Find(function);
    if (!device) return false;
    std::lock_guard<std::mutex> hold(device->lock);
    if (device->syspath.empty()) return false;
    device->reports.push_back(report);
    device->UpdateNode();
    return true;
}

bool UsbBus::HidDriverBound(const HidFunction& function) const {
    Device* device = Find(function);
    if (!device) return false;
    std::lock_guard<std::mutex> hold(device->lock);
    return device->driverBound;
}

std::string UsbBus::HidInterfacePath(const HidFunction& function) const {
    Device* device = Find(function);
    if (!device) return "";
    std::lock_guard<std::mutex> hold(device->lock);
    return device->interfacePath;
}

bool UsbBus::Unplug(const SimModule& module) {
    std::lock_guard<std::recursive_mutex> serial(m_impl->testbedLock);
    for (auto& device : m_impl->devices)
        if (device->module == &module) return Remove(device.get());
    return false;
}

bool UsbBus::Replug(const SimModule& module, const std::string& newSerialText) {
    std::lock_guard<std::recursive_mutex> serial(m_impl->testbedLock);
    for (auto& device : m_impl->devices)
        if (device->module == &module) return Restore(device.get(), newSerialText);
    return false;
}

std::string UsbBus::SerialText(const SimModule& module, bool original) const {
    for (auto& device : m_impl->devices)
        if (device->module == &module) {
            if (!original) return device->serialText;
            char text[16];
            snprintf(text, sizeof text, "%08X", module.Description().serial);
            return device->face.serialText.empty() ? text : device->face.serialText;
        }
    return "";
}

bool UsbBus::Plugged(const SimModule& module) const {
    for (auto& device : m_impl->devices)
        if (device->module == &module) {
            std::lock_guard<std::mutex> hold(device->lock);
            return !device->syspath.empty();
        }
    return false;
}

bool UsbBus::FailIn(const std::string& serialText, int count) {
    Device* device = Find(serialText);
    if (!device) return false;
    std::lock_guard<std::mutex> hold(device->lock);
    device->failIn = count;
    device->UpdateNode();
    return true;
}

bool UsbBus::StallIn(const std::string& serialText) {
    Device* device = Find(serialText);
    if (!device) return false;
    std::lock_guard<std::mutex> hold(device->lock);
    device->stallIn = true;
    device->UpdateNode();
    return true;
}

std::vector<int> UsbBus::OutTransfers(const std::string& serialText) const {
    Device* device = Find(serialText);
    if (!device) return {};
    std::lock_guard<std::mutex> hold(device->lock);
    return device->outTransfers;
}

int UsbBus::ClearedHalts(const std::string& serialText) const {
    Device* device = Find(serialText);
    if (!device) return 0;
    std::lock_guard<std::mutex> hold(device->lock);
    return device->clearedHalts;
}

bool UsbBus::Claimed(const std::string& serialText) const {
    Device* device = Find(serialText);
    if (!device) return false;
    std::lock_guard<std::mutex> hold(device->lock);
    return device->claimedBy != nullptr && alive(device->claimedBy);
}

} // namespace sim
