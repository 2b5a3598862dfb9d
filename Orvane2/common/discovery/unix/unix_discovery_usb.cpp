/*
 * unix_discovery_usb: finding Orvane modules on USB. Each device with the
 * maker's vendor id is opened only to read its serial-number string (no
 * interface is claimed) and closed again. Each one found carries its place:
 * the bus and the port chain it is plugged into.
 */
#include <ctype.h>
#include <stdlib.h>

#include "aPlatformDiscovery.h"
#include "ovusb_driver.h"

namespace {

// Exactly eight upper-case hexadecimal digits: the only text an open can match.
bool serialText(const unsigned char* text, int length, uint32_t* serial) {
    if (length != 8) return false;
    for (int i = 0; i < 8; ++i)
        if (!isxdigit(text[i]) || islower(text[i])) return false;
    *serial = static_cast<uint32_t>(strtoul(reinterpret_cast<const char*>(text), nullptr, 16));
    return true;
}

} // namespace

uint8_t aPlatform_EnumerateUSB(aDiscoveryCallback callback, void* reference) {
    libusb_context* context = Orvane_libusb_context();
    if (context == nullptr || callback == nullptr) return 0; // no USB here: nothing to find
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return 0;
    uint8_t found = 0;
    bool more = true;
    for (ssize_t i = 0; i < count && more; ++i) {
        libusb_device* device = list[i];
        if (!is_orvane_device(device)) continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(device, &handle) != 0) continue;
        libusb_device_descriptor descriptor;
        unsigned char text[32];
        uint32_t serial = 0;
        int length = ovusb_read_serial_text(device, handle, &descriptor, text, sizeof text);
        if (serialText(text, length, &serial)) {
            linkSpec* spec = aLinkSpec_Create(USB);
            if (spec) {
                spec->serialNumber = serial;
                spec->model = descriptor.idProduct & 0xFF;
                spec->t.usb.usbId = serial;
                // Where it sits: a device back under another serial number (a
                // loader's DEADDEAD) is known by its place.
                spec->t.usb.bus = libusb_get_bus_number(device);
                int depth = libusb_get_port_numbers(device, spec->t.usb.ports, sizeof spec->t.usb.ports);
                spec->t.usb.depth = depth > 0 ? static_cast<uint8_t>(depth) : 0;
                spec->t.usb.address = libusb_get_device_address(device);
                bool flagged = false;
                more = callback(spec, &flagged, reference);
                if (flagged) found++;
                aLinkSpec_Destroy(&spec);
            }
        }
        libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    return found;
}
