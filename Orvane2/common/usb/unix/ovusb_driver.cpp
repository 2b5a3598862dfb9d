/*
 * ovusb_driver: the USB device record in libusb mode and in kernel-driver
 * mode, and the process-wide libusb context.
 */
#include "ovusb_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "aPlatform.h"
#include "aTime.h"

namespace {

std::mutex s_contextLock;            // guards s_context: its creation and shutdown
libusb_context* s_context = nullptr; // shared by every stream and by discovery

// One bulk IN transfer and what it reads into. It lives on the heap, not in
// the reader's frame: a transfer that not even a cancel ends in time is
// handed over to libusb (orphaned), and its callback frees it whenever the
// kernel gives it back, so a late completion never writes into memory that
// was given up and the transfer is never leaked.
struct InTransfer {
    enum : int { kWaiting = 0, kDone = 1, kOrphaned = 2 };
    libusb_transfer* transfer = nullptr;
    std::atomic<int> state{kWaiting};
    int completed = 0; // what libusb's event loop watches; set only by the callback
    uint8_t buffer[ovusb_RECEIVE_SIZE];
};

void freeIn(InTransfer* in) {
    libusb_free_transfer(in->transfer);
    delete in;
}

void LIBUSB_CALL transferDone(libusb_transfer* transfer) {
    InTransfer* in = static_cast<InTransfer*>(transfer->user_data);
    // Whoever comes second (this callback or the reader giving up) frees it.
    if (in->state.exchange(InTransfer::kDone) == InTransfer::kOrphaned) {
        freeIn(in);
        return;
    }
    // The last touch: once the reader sees it, the transfer is the reader's.
    __atomic_store_n(&in->completed, 1, __ATOMIC_RELEASE);
}

// The tolerance rule: four consecutive aErrIO results pass as success, the fifth fails the device.
aErr tolerate(ovusb* usb, aErr result) {
    if (result != aErrIO) {
        usb->errorRun = 0;
        return result;
    }
    uint8_t before = usb->errorRun.load();
    // The run stops counting at 255, so a failed device never wraps back into tolerance.
    while (before < 255 && !usb->errorRun.compare_exchange_weak(before, static_cast<uint8_t>(before + 1))) {
    }
    if (before < ovusb_ERROR_RUN) return aErrNone;
    usb->state = ovusbStateFailed;
    return aErrIO;
}

aErr stateAnswer(uint32_t state) {
    switch (state) {
    case ovusbStateClosed:
        return aErrConnection;
    case ovusbStateCreated:
    case ovusbStateMatched:
        return aErrNotReady;
    case ovusbStateOpen:
        return aErrNone;
    default:
        return aErrIO;
    }
}

aErr handOut(ovusb* usb, uint8_t* byte) {
    *byte = *usb->position++;
    usb->available--;
    return aErrNone;
}

// One bulk IN transfer into the receive buffer, ended early by ovusb_interrupt.
aErr bulkIn(ovusb* usb, uint8_t* byte) {
    libusb_context* context = Orvane_libusb_context();
    if (context == nullptr) return aErrIO;
    InTransfer* in = new (std::nothrow) InTransfer();
    if (in == nullptr) return aErrIO;
    in->transfer = libusb_alloc_transfer(0);
    if (in->transfer == nullptr) {
        delete in;
        return aErrIO;
    }
    libusb_transfer* transfer = in->transfer;
    libusb_fill_bulk_transfer(transfer, usb->handle, usb->inEndpoint, in->buffer, ovusb_RECEIVE_SIZE, transferDone, in,
                              ovusb_READ_TIMEOUT_MS);
    int submitted;
    {
        std::lock_guard<std::mutex> hold(usb->transferLock);
        if (usb->wakePending.exchange(false)) {
            freeIn(in);
            return aErrNotReady;
        }
        submitted = libusb_submit_transfer(transfer);
        if (submitted == 0) usb->inFlight = transfer;
    }
    if (submitted != 0) {
        freeIn(in);
        if (submitted == LIBUSB_ERROR_PIPE) {
            libusb_clear_halt(usb->handle, usb->inEndpoint);
            return aErrNotReady;
        }
        return aErrIO;
    }
    // The kernel ends every transfer (at its time-out, or when the device goes),
    // but a wait here is bounded whatever the transport does: a transfer still
    // open well past its time-out is cancelled and its callback waited for;
    // one that not even the cancel ends is orphaned (its callback frees it)
    // and the device taken for failed, so that a link can always stop.
    uint64_t start = aTime_GetMSTicks();
    bool cancelled = false;
    while (!__atomic_load_n(&in->completed, __ATOMIC_ACQUIRE)) {
        struct timeval slice = {0, 100000};
        int r = libusb_handle_events_timeout_completed(context, &slice, &in->completed);
        if (__atomic_load_n(&in->completed, __ATOMIC_ACQUIRE)) break;
        uint64_t waited = aTime_GetMSTicks() - start;
        if (!cancelled && ((r < 0 && r != LIBUSB_ERROR_INTERRUPTED) || waited > ovusb_READ_TIMEOUT_MS + 2000)) {
            libusb_cancel_transfer(transfer);
            cancelled = true;
        }
        if (waited > ovusb_READ_TIMEOUT_MS + ovusb_ABANDON_MS) {
            if (in->state.exchange(InTransfer::kOrphaned) == InTransfer::kDone) {
                // Its callback is running this moment: it ended after all.
                while (!__atomic_load_n(&in->completed, __ATOMIC_ACQUIRE))
                    sched_yield();
                break;
            }
            std::lock_guard<std::mutex> hold(usb->transferLock);
            usb->inFlight = nullptr;
            usb->state = ovusbStateFailed;
            return aErrIO;
        }
    }
    {
        std::lock_guard<std::mutex> hold(usb->transferLock);
        usb->inFlight = nullptr;
    }
    libusb_transfer_status status = transfer->status;
    int received = transfer->actual_length;
    if (received > 0) memcpy(usb->receive, in->buffer, static_cast<size_t>(received));
    freeIn(in);

    aErr result = aErrNone;
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
    case LIBUSB_TRANSFER_TIMED_OUT:
        if (received <= 0) result = aErrNotReady;
        break;
    case LIBUSB_TRANSFER_CANCELLED:
        // Only an interrupt cancels a transfer: the link is stopping.
        usb->wakePending = false;
        if (received <= 0) result = aErrNotReady;
        break;
    case LIBUSB_TRANSFER_STALL:
        libusb_clear_halt(usb->handle, usb->inEndpoint);
        return aErrNotReady;
    default:
        return aErrIO;
    }
    if (result != aErrNone) return result;
    usb->position = usb->receive;
    usb->available = static_cast<uint32_t>(received);
    return handOut(usb, byte);
}

aErr getLibusb(ovusb* usb, uint8_t* byte) {
    aErr result;
    if (usb->available > 0) {
        result = handOut(usb, byte);
    } else {
        uint32_t state = usb->state;
        result = stateAnswer(state);
        if (state == ovusbStateOpen) result = bulkIn(usb, byte);
    }
    aErr tolerated = tolerate(usb, result);
    // A tolerated error delivers no byte: the reader must not take one.
    if (result == aErrIO && tolerated == aErrNone) return aErrNotReady;
    return tolerated;
}

aErr writeLibusb(ovusb* usb, const uint8_t* data, uint32_t length) {
    uint32_t state = usb->state;
    aErr result = stateAnswer(state);
    if (state == ovusbStateOpen) {
        uint32_t sent = 0;
        int failures = 0;
        while (sent < length && failures < ovusb_WRITE_FAILURES) {
            uint32_t chunk = length - sent;
            if (usb->outMaxPacket && chunk > usb->outMaxPacket) chunk = usb->outMaxPacket;
            if (chunk == 512) chunk = 511;
            int transferred = 0;
            int r = libusb_bulk_transfer(usb->handle, usb->outEndpoint, const_cast<uint8_t*>(data + sent),
                                         static_cast<int>(chunk), &transferred, ovusb_WRITE_TIMEOUT_MS);
            // What the device took is never sent twice, even from a transfer that then failed.
            if (transferred > 0) sent += static_cast<uint32_t>(transferred);
            if (r == 0) continue;
            failures++;
            if (r == LIBUSB_ERROR_PIPE && libusb_clear_halt(usb->handle, usb->outEndpoint) != 0) result = aErrIO;
        }
        if (sent < length) result = aErrWrite;
    }
    return tolerate(usb, result);
}

aErr openLibusb(ovusb* usb, const char* serialText, const char* place) {
    if (usb->mode != ovusbLibusb) return aErrMode;
    if (usb->state == ovusbStateNone) return aErrResource;
    libusb_context* context = Orvane_libusb_context();
    if (context == nullptr) return aErrResource; // no USB on this machine
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return aErrNotFound;
    aErr result = aErrNotFound;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = list[i];
        if (!is_orvane_device(device)) continue;
        char at[sizeof usb->place];
        ovusb_place(device, at, sizeof at);
        // A place asked for is the only one taken: another unit may show the
        // same serial string. Without a port chain, the bus address names it.
        if (place[0] && strchr(place, '@')) {
            char address[16];
            snprintf(address, sizeof address, "%u@%u", libusb_get_bus_number(device),
                     libusb_get_device_address(device));
            if (strcmp(place, address) != 0) continue;
        } else if (place[0] && strcmp(place, at) != 0) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        if (libusb_open(device, &handle) != 0) continue;
        libusb_device_descriptor descriptor;
        unsigned char text[256];
        if (ovusb_read_serial_text(device, handle, &descriptor, text, sizeof text) < 0 ||
            strcmp(reinterpret_cast<char*>(text), serialText) != 0) {
            libusb_close(handle);
            continue;
        }
        // The first match ends the search, whatever follows.
        memset(usb->serial, 0, sizeof usb->serial);
        snprintf(usb->serial, sizeof usb->serial, "%s", serialText);
        snprintf(usb->place, sizeof usb->place, "%s", at);
        usb->handle = handle;
        usb->state = ovusbStateMatched;
        if (find_usb_endpoints(usb, device) != LIBUSB_SUCCESS) {
            result = aErrConfiguration;
        } else {
            int claimed = libusb_claim_interface(handle, usb->interfaceNumber);
            if (claimed == 0) {
                usb->state = ovusbStateOpen;
                usb->errorRun = 0;
                result = aErrNone;
            } else if (claimed == LIBUSB_ERROR_BUSY || claimed == LIBUSB_ERROR_NO_DEVICE) {
                result = aErrBusy;
            } else if (claimed == LIBUSB_ERROR_ACCESS) {
                result = aErrPermission;
            } else {
                result = aErrUnknown;
            }
        }
        if (result != aErrNone) {
            usb->state = ovusbStateClosed;
            libusb_close(handle);
            usb->handle = nullptr;
        }
        break;
    }
    libusb_free_device_list(list, 1);
    return result;
}

aErr openKernel(ovusb* usb, const char* serialText) {
    if (usb->mode != ovusbKernel) return aErrMode;
    memset(usb->serial, 0, sizeof usb->serial);
    snprintf(usb->serial, sizeof usb->serial, "%s", serialText);
    char path[300];
    snprintf(path, sizeof path, "/dev/orvane.%s", usb->serial);
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY ? aErrBusy : aErrIO;
    usb->kernelFd = fd;
    return aErrNone;
}

// The node is read only once it is readable, at most a second later, so an idle device never blocks a stop.
aErr getKernel(ovusb* usb, uint8_t* byte) {
    if (usb->mode != ovusbKernel || usb->kernelFd <= 0) return aErrMode;
    struct pollfd wait[2] = {{usb->kernelFd, POLLIN, 0}, {usb->wakeFd, POLLIN, 0}};
    int ready = poll(wait, usb->wakeFd >= 0 ? 2 : 1, ovusb_READ_TIMEOUT_MS);
    if (ready < 0) return errno == EINTR ? aErrNotReady : aErrIO;
    if (usb->wakeFd >= 0 && (wait[1].revents & POLLIN)) {
        aWake_Clear(usb->wakeFd);
        return aErrNotReady;
    }
    if (ready == 0) return aErrNotReady;
    ssize_t n = read(usb->kernelFd, byte, 1);
    if (n == 1) return aErrNone;
    // Readable yet nothing to read: the node has ended (the device is gone).
    if (n == 0) return aErrIO;
    if (errno == EFAULT || errno == EAGAIN || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

aErr writeKernel(ovusb* usb, const uint8_t* data, uint32_t length) {
    if (usb->mode != ovusbKernel || usb->kernelFd <= 0) return aErrMode;
    uint32_t sent = 0;
    for (int call = 0; call < 1000 && sent < length; ++call) {
        ssize_t n = write(usb->kernelFd, data + sent, length - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return aErrIO;
        sent += static_cast<uint32_t>(n);
    }
    return sent < length ? aErrIO : aErrNone;
}

} // namespace

libusb_context* Orvane_libusb_context(void) {
    std::lock_guard<std::mutex> hold(s_contextLock);
    if (s_context == nullptr) {
        libusb_context* context = nullptr;
        if (libusb_init(&context) == 0) s_context = context; // a failure leaves null and is retried next time
    }
    return s_context;
}

void Orvane_libusb_init(void) {
    (void)Orvane_libusb_context();
}

void Orvane_libusb_exit(void) {
    std::lock_guard<std::mutex> hold(s_contextLock);
    if (s_context) libusb_exit(s_context);
    s_context = nullptr;
}

void ovusb_place(libusb_device* device, char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    text[0] = '\0';
    uint8_t ports[7];
    int depth = device ? libusb_get_port_numbers(device, ports, sizeof ports) : 0;
    uint8_t bus = device ? libusb_get_bus_number(device) : 0;
    if (depth <= 0 || bus == 0) return;
    size_t used = static_cast<size_t>(snprintf(text, size, "%u-", bus));
    for (int i = 0; i < depth && used < size; ++i)
        used += static_cast<size_t>(snprintf(text + used, size - used, i ? ".%u" : "%u", ports[i]));
}

bool is_orvane_device(libusb_device* device) {
    libusb_device_descriptor descriptor;
    if (device == nullptr || libusb_get_device_descriptor(device, &descriptor) != 0) return false;
    return descriptor.idVendor == ovusb_VENDOR_ID && descriptor.idProduct < 0x8000;
}

bool ovusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    snprintf(path, sizeof path, ovusb_KERNEL_NODE, serialNumber);
    struct stat info;
    return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

int ovusb_read_serial_text(libusb_device* device, libusb_device_handle* handle, libusb_device_descriptor* descriptor,
                           unsigned char* text, int size) {
    memset(text, 0, static_cast<size_t>(size));
    int r = libusb_get_device_descriptor(device, descriptor);
    if (r != 0) return r;
    if (descriptor->iSerialNumber == 0) return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_string_descriptor_ascii(handle, descriptor->iSerialNumber, text, size - 1);
}

int find_usb_endpoints(ovusb* usb, libusb_device* device) {
    libusb_device_descriptor descriptor;
    int r = libusb_get_device_descriptor(device, &descriptor);
    if (r != 0) return r;
    libusb_config_descriptor* config = nullptr;
    r = libusb_get_config_descriptor(device, 0, &config);
    if (r != 0) return r;
    bool haveIn = false, haveOut = false;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            if (setting.bInterfaceClass != ovusb_INTERFACE_CLASS ||
                setting.bInterfaceSubClass != ovusb_INTERFACE_SUBCLASS ||
                setting.bInterfaceProtocol != ovusb_INTERFACE_PROTOCOL)
                continue;
            // When several settings match, the last one wins.
            usb->interfaceNumber = setting.bInterfaceNumber;
            haveIn = haveOut = false;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                if (!(endpoint.bmAttributes & 0x02)) continue; // bulk or interrupt
                if (endpoint.bEndpointAddress & 0x80) {
                    usb->inEndpoint = endpoint.bEndpointAddress;
                    usb->inMaxPacket = endpoint.wMaxPacketSize;
                    haveIn = true;
                } else {
                    usb->outEndpoint = endpoint.bEndpointAddress;
                    usb->outMaxPacket = endpoint.wMaxPacketSize;
                    haveOut = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    return haveIn && haveOut ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

ovusb* ovusb_create_usb(uint32_t mode) {
    ovusb* usb = new (std::nothrow) ovusb();
    if (usb == nullptr) return nullptr;
    usb->mode = mode;
    usb->wakeFd = -1;
    usb->position = usb->receive;
    if (mode == ovusbLibusb) {
        Orvane_libusb_init();
    } else {
        usb->wakeFd = aWake_Create();
    }
    usb->state = ovusbStateCreated;
    return usb;
}

aErr ovusb_open_orvane_device(ovusb* usb, const char* serialText) {
    return ovusb_open_orvane_device_at(usb, serialText, "");
}

aErr ovusb_open_orvane_device_at(ovusb* usb, const char* serialText, const char* place) {
    if (usb == nullptr || serialText == nullptr) return aErrParam;
    // The maker's kernel driver names its node by serial number alone: it cannot tell places apart.
    return usb->mode == ovusbLibusb ? openLibusb(usb, serialText, place ? place : "") : openKernel(usb, serialText);
}

aErr ovusb_get_from_device(ovusb* usb, uint8_t* byte) {
    if (usb == nullptr || byte == nullptr) return aErrParam;
    return usb->mode == ovusbLibusb ? getLibusb(usb, byte) : getKernel(usb, byte);
}

aErr ovusb_write_to_device(ovusb* usb, const uint8_t* data, uint32_t length) {
    if (usb == nullptr || (data == nullptr && length > 0)) return aErrParam;
    return usb->mode == ovusbLibusb ? writeLibusb(usb, data, length) : writeKernel(usb, data, length);
}

aErr ovusb_close_orvane_device(ovusb* usb) {
    if (usb == nullptr) return aErrParam;
    if (usb->mode == ovusbLibusb) {
        if (usb->handle == nullptr) return aErrMode;
        libusb_release_interface(usb->handle, usb->interfaceNumber);
        libusb_close(usb->handle);
        usb->handle = nullptr;
        usb->state = ovusbStateClosed;
        usb->inEndpoint = usb->outEndpoint = usb->interfaceNumber = 0;
        return aErrNone;
    }
    if (usb->mode != ovusbKernel) return aErrMode;
    if (usb->kernelFd <= 0) return aErrNone;
    int closed = close(usb->kernelFd);
    usb->kernelFd = 0;
    usb->state = ovusbStateClosed;
    return closed == 0 ? aErrNone : aErrCancel;
}

aErr ovusb_destroy(ovusb** usb) {
    if (usb == nullptr || *usb == nullptr) return aErrParam;
    if ((*usb)->mode == ovusbLibusb && (*usb)->handle) ovusb_close_orvane_device(*usb);
    aWake_Destroy(&(*usb)->wakeFd);
    delete *usb;
    *usb = nullptr;
    return aErrNone;
}

void ovusb_interrupt(ovusb* usb) {
    if (usb == nullptr) return;
    if (usb->mode == ovusbKernel) {
        aWake_Signal(usb->wakeFd);
        return;
    }
    std::lock_guard<std::mutex> hold(usb->transferLock);
    usb->wakePending = true;
    if (usb->inFlight) libusb_cancel_transfer(usb->inFlight);
}
