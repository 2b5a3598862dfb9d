/*
 * BareUsb: opens a simulated module with libusb alone (no link engine), by
 * the serial string its device shows, and claims its interface: the baseline
 * the USB benchmarks measure the engine against.
 */
#ifndef BENCH_BAREUSB_H
#define BENCH_BAREUSB_H

#include <libusb-1.0/libusb.h>

#include <cstring>

// The claimed handle, or null when no device of the maker shows that serial string.
inline libusb_device_handle* OpenBareUsb(libusb_context* context, const char* serial) {
    libusb_device_handle* handle = nullptr;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n && !handle; ++i) {
        libusb_device_descriptor d;
        libusb_device_handle* h = nullptr;
        if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != 0x24FF || libusb_open(list[i], &h) != 0)
            continue;
        unsigned char text[64] = {0};
        if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text) > 0 &&
            strcmp(reinterpret_cast<char*>(text), serial) == 0 && libusb_claim_interface(h, 0) == 0)
            handle = h;
        else
            libusb_close(h);
    }
    if (list) libusb_free_device_list(list, 1);
    return handle;
}

#endif
