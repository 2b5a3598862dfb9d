/*
 * unix_streamusb: the USB stream, an aStream over one ovusb record.
 */
#include <stdio.h>
#include <string.h>

#include <new>

#include "aStreamUSB.h"
#include "ovusb_driver.h"

namespace {

struct aUSBStreamRef {
    uint32_t serialNumber; // the device's serial number
    ovusb* usb;            // the device record, owned
    uint16_t check;        // aUSBS_CHECK while valid
};

bool valid(aStreamRef reference) {
    const aUSBStreamRef* ref = static_cast<const aUSBStreamRef*>(reference);
    return ref && ref->usb && ref->check == aUSBS_CHECK;
}

aErr sUSBGet(uint8_t* byte, aStreamRef reference) {
    if (!valid(reference)) return aErrParam;
    return ovusb_get_from_device(static_cast<aUSBStreamRef*>(reference)->usb, byte);
}

aErr sUSBWrite(const uint8_t* bytes, size_t count, aStreamRef reference) {
    if (!valid(reference)) return aErrParam;
    return ovusb_write_to_device(static_cast<aUSBStreamRef*>(reference)->usb, bytes, static_cast<uint32_t>(count));
}

aErr sUSBPut(const uint8_t* byte, aStreamRef reference) {
    return sUSBWrite(byte, 1, reference);
}

aErr sUSBDelete(aStreamRef reference) {
    if (!valid(reference)) return aErrParam;
    aUSBStreamRef* ref = static_cast<aUSBStreamRef*>(reference);
    aErr closed = ovusb_close_orvane_device(ref->usb);
    // A libusb record that never opened has no handle to close: that is not a failure of the delete.
    if (closed != aErrNone && !(closed == aErrMode && ref->usb->mode == ovusbLibusb)) return closed;
    ovusb_destroy(&ref->usb);
    memset(ref, 0, sizeof *ref);
    delete ref;
    return aErrNone;
}

void sUSBInterrupt(aStreamRef reference) {
    if (valid(reference)) ovusb_interrupt(static_cast<aUSBStreamRef*>(reference)->usb);
}

} // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
    return aStream_CreateUSBAt(serialNumber, "", stream);
}

aErr aStream_CreateUSBAt(uint32_t serialNumber, const char* place, aStream** stream) {
    if (stream == nullptr) return aErrParam;
    *stream = nullptr;
    if (serialNumber == 0) return aErrParam;
    aUSBStreamRef* ref = new (std::nothrow) aUSBStreamRef();
    if (ref == nullptr) return aErrMemory;
    ref->serialNumber = serialNumber;
    char text[9];
    snprintf(text, sizeof text, "%08X", serialNumber);
    ref->usb = ovusb_create_usb(ovusb_is_kernel_driver_installed(serialNumber) ? ovusbKernel : ovusbLibusb);
    if (ref->usb == nullptr) {
        delete ref;
        return aErrResource;
    }
    aErr err = ovusb_open_orvane_device_at(ref->usb, text, place);
    if (err != aErrNone) {
        ovusb_destroy(&ref->usb);
        delete ref;
        return err;
    }
    ref->check = aUSBS_CHECK;
    *stream = aStream_Create(sUSBGet, sUSBPut, sUSBWrite, sUSBDelete, ref);
    if (*stream == nullptr) {
        ovusb_close_orvane_device(ref->usb);
        ovusb_destroy(&ref->usb);
        delete ref;
        return aErrMemory;
    }
    aStream_SetInterruptProc(*stream, sUSBInterrupt);
    return aErrNone;
}
