/*
 * HidrawNode: the hidraw node's requests, answered through umockdev.
 */
#include "HidrawNode.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

int HidrawNode::s_next = 0;

struct HidrawNode::Plugging {
    HidrawNode* node = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string devnode, hidPath, rawPath;
    int fifo = -1;      // the node's FIFO: holds a byte while a report waits
    bool ready = false; // the FIFO holds its byte
    bool gone = false;  // unplugged: requests answer ENODEV
};

namespace {

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* plugging = static_cast<HidrawNode::Plugging*>(user);
    gulong request = umockdev_ioctl_client_get_request(client);
    if (plugging->gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    GError* error = nullptr;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::vector<uint8_t>& descriptor = plugging->node->ReportDescriptor();
    if (request == HIDIOCGRDESCSIZE) {
        UMockdevIoctlData* size = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
        int value = static_cast<int>(descriptor.size());
        if (size) umockdev_ioctl_data_update(size, 0, reinterpret_cast<guint8*>(&value), sizeof value);
        umockdev_ioctl_client_complete(client, size ? 0 : -1, size ? 0 : EFAULT);
    } else if (request == HIDIOCGRDESC) {
        UMockdevIoctlData* desc = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &error);
        if (desc) {
            hidraw_report_descriptor value{};
            value.size = static_cast<__u32>(std::min<size_t>(descriptor.size(), HID_MAX_DESCRIPTOR_SIZE));
            memcpy(value.value, descriptor.data(), value.size);
            umockdev_ioctl_data_update(desc, 0, reinterpret_cast<guint8*>(&value), sizeof value);
        }
        umockdev_ioctl_client_complete(client, desc ? 0 : -1, desc ? 0 : EFAULT);
    } else {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
    if (error) g_error_free(error);
    return TRUE;
}

} // namespace

// Reads and writes need the node's queue: they are friends of the class through these hooks.
struct HidrawHooks {
    static gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
        auto* plugging = static_cast<HidrawNode::Plugging*>(user);
        HidrawNode* node = plugging->node;
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard<std::mutex> hold(node->m_lock);
        node->m_reads++;
        if (plugging->gone || plugging != node->m_current) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        if (node->m_input.empty()) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return TRUE;
        }
        std::vector<uint8_t> report = node->m_input.front();
        node->m_input.pop_front();
        size_t n = std::min<size_t>(report.size(), arg->data_len);
        umockdev_ioctl_data_update(arg, 0, report.data(), static_cast<gint>(n));
        umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
        node->UpdateNode();
        return TRUE;
    }

    static gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
        auto* plugging = static_cast<HidrawNode::Plugging*>(user);
        HidrawNode* node = plugging->node;
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::vector<uint8_t> report(arg->data, arg->data + arg->data_len);
        {
            std::lock_guard<std::mutex> hold(node->m_lock);
            if (plugging->gone || plugging != node->m_current) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return TRUE;
            }
            node->m_writes++;
        }
        umockdev_ioctl_client_complete(client, static_cast<glong>(report.size()), 0);
        if (node->m_receiver) node->m_receiver(report);
        return TRUE;
    }
};

HidrawNode::HidrawNode(UsbBus& bus, uint16_t vendor, uint16_t product, const std::string& name,
                       const std::vector<uint8_t>& reportDescriptor, Receiver receiver)
    : m_bus(bus), m_vendor(vendor), m_product(product), m_name(name), m_descriptor(reportDescriptor),
      m_receiver(std::move(receiver)) {}

HidrawNode::~HidrawNode() {
    Unplug();
    UMockdevTestbed* testbed = m_bus.Testbed();
    for (auto& plugging : m_pluggings) {
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(testbed, plugging->devnode.c_str(), &error);
        if (error) g_error_free(error);
        g_object_unref(plugging->handler);
        if (plugging->fifo >= 0) close(plugging->fifo);
    }
}

void HidrawNode::UpdateNode() {
    Plugging* p = m_current;
    if (!p || p->fifo < 0) return;
    bool ready = !m_input.empty() || p->gone;
    if (ready == p->ready) return;
    char byte = 1;
    ssize_t ignored = ready ? write(p->fifo, &byte, 1) : read(p->fifo, &byte, 1);
    (void)ignored;
    p->ready = ready;
}

void HidrawNode::Plug(const std::string& parent) {
    std::lock_guard<std::recursive_mutex> serial(m_bus.TestbedLock());
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_current) return;
    UMockdevTestbed* testbed = m_bus.Testbed();
    int number = s_next++;
    char hidName[64], hidId[64], rawName[32], devnode[64], dev[32];
    snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", m_vendor, m_product, number + 1);
    snprintf(hidId, sizeof hidId, "0003:%08X:%08X", m_vendor, m_product);
    snprintf(rawName, sizeof rawName, "hidraw%d", number);
    snprintf(devnode, sizeof devnode, "/dev/hidraw%d", number);
    snprintf(dev, sizeof dev, "245:%d\n", number);
    std::unique_ptr<Plugging> p(new Plugging);
    p->node = this;
    gchar* hid = umockdev_testbed_add_device(testbed, "hid", hidName, parent.empty() ? nullptr : parent.c_str(),
                                             nullptr, "HID_ID", hidId, "HID_NAME", m_name.c_str(), "HID_UNIQ", "",
                                             "DRIVER", "hid-generic", nullptr);
    if (!hid) throw std::runtime_error("cannot add a HID device to the testbed");
    p->hidPath = hid;
    g_free(hid);
    gchar* raw = umockdev_testbed_add_device(testbed, "hidraw", rawName, p->hidPath.c_str(), "dev", dev, nullptr,
                                             "DEVNAME", devnode, nullptr);
    if (!raw) throw std::runtime_error("cannot add a hidraw node to the testbed");
    p->rawPath = raw;
    g_free(raw);
    // The kernel links a hidraw node to its hid device; hidapi reads the
    // device's uevent and report descriptor through that link.
    std::string link = m_bus.Root() + p->rawPath + "/device";
    if (symlink("..", link.c_str()) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot link the hidraw node to its device");
    std::string descriptor = m_bus.Root() + p->hidPath + "/report_descriptor";
    if (FILE* file = fopen(descriptor.c_str(), "wb")) {
        fwrite(m_descriptor.data(), 1, m_descriptor.size(), file);
        fclose(file);
    }
    p->devnode = devnode;
    p->handler = umockdev_ioctl_base_new();
    g_signal_connect(p->handler, "handle-ioctl", G_CALLBACK(onIoctl), p.get());
    g_signal_connect(p->handler, "handle-read", G_CALLBACK(HidrawHooks::onRead), p.get());
    g_signal_connect(p->handler, "handle-write", G_CALLBACK(HidrawHooks::onWrite), p.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, devnode, p->handler, &error)) {
        std::string why = error ? error->message : "unknown";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot attach the hidraw handler: " + why);
    }
    // The node the host opens is a FIFO: its poll shows readable while a report waits.
    std::string path = m_bus.Root() + devnode;
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) == 0) p->fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    m_input.clear();
    m_current = p.get();
    m_pluggings.push_back(std::move(p));
    UpdateNode();
    umockdev_testbed_uevent(testbed, m_current->rawPath.c_str(), "add");
}

void HidrawNode::Unplug() {
    std::lock_guard<std::recursive_mutex> serial(m_bus.TestbedLock());
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_current) return;
    UMockdevTestbed* testbed = m_bus.Testbed();
    m_current->gone = true;
    UpdateNode();
    umockdev_testbed_uevent(testbed, m_current->rawPath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, m_current->rawPath.c_str());
    umockdev_testbed_remove_device(testbed, m_current->hidPath.c_str());
    unlink((m_bus.Root() + m_current->devnode).c_str());
    m_current = nullptr;
    m_input.clear();
}

bool HidrawNode::Plugged() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_current != nullptr;
}

void HidrawNode::Send(const std::vector<uint8_t>& report) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_current) return;
    m_input.push_back(report);
    UpdateNode();
}

std::string HidrawNode::DevNode() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_current ? m_current->devnode : "";
}

int HidrawNode::Writes() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_writes;
}

int HidrawNode::Reads() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_reads;
}

} // namespace sim
