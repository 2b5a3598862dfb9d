/*
 * ovusb_driver: one Orvane device on USB, opened by its serial number, either
 * through libusb or through the character device of the maker's kernel
 * driver ("/dev/orvane.%08X", chosen when that node exists). The USB stream
 * (unix_streamusb) is a thin aStream over these functions.
 *
 * libusb mode reads with one bulk IN transfer of up to 1024 bytes and hands
 * the bytes out one at a time; it writes one max-packet chunk per bulk OUT
 * transfer. Four consecutive I/O errors are tolerated, the fifth fails the
 * device for good (state 5): a reset of the link makes a new one.
 */
#ifndef ORVANE2_OVUSB_DRIVER_H
#define ORVANE2_OVUSB_DRIVER_H

#include <libusb-1.0/libusb.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "aError.h"

#define ovusb_VENDOR_ID 0x24FF
#define ovusb_KERNEL_NODE "/dev/orvane.%08X"
#define ovusb_RECEIVE_SIZE 1024
#define ovusb_READ_TIMEOUT_MS 1000
#define ovusb_WRITE_TIMEOUT_MS 50
#define ovusb_ABANDON_MS 8000   /* past the read time-out: a transfer nothing ends is given up */
#define ovusb_WRITE_FAILURES 10 /* failed transfers a write tolerates */
#define ovusb_ERROR_RUN 4       /* consecutive aErrIO results turned into "nothing yet" */
#define ovusb_INTERFACE_CLASS 0xFF
#define ovusb_INTERFACE_SUBCLASS 0x88
#define ovusb_INTERFACE_PROTOCOL 0x10

enum ovusbMode : uint32_t { ovusbKernel = 0, ovusbLibusb = 1 };

enum ovusbState : uint32_t {
    ovusbStateNone = 0,    // never set up
    ovusbStateCreated = 1, // created, not open
    ovusbStateClosed = 2,  // closed, or the open failed after the match
    ovusbStateMatched = 3, // device matched, being opened
    ovusbStateOpen = 4,    // interface claimed: transfers run
    ovusbStateFailed = 5,  // fifth consecutive I/O error
};

struct ovusb {
    uint32_t mode;                       // ovusbLibusb or ovusbKernel
    char serial[256];                    // the 8-digit serial text, zero-filled
    char place[32];                      // "BUS-P1.P2..." of the open device (libusb mode); "" unknown
    int kernelFd;                        // open device node (kernel mode); 0 when closed
    libusb_device_handle* handle;        // open handle (libusb mode); null when closed
    std::atomic<uint32_t> state;         // an ovusbState; read and written by both link threads
    uint8_t interfaceNumber;             // the claimed interface
    uint8_t outEndpoint;                 // bulk OUT endpoint address
    uint8_t inEndpoint;                  // bulk IN endpoint address
    uint8_t receive[ovusb_RECEIVE_SIZE]; // the last bulk IN transfer
    uint32_t available;                  // bytes of receive not handed out yet
    uint8_t* position;                   // next byte of receive
    std::atomic<uint8_t> errorRun;       // consecutive aErrIO results
    uint16_t inMaxPacket;                // from the IN endpoint descriptor
    uint16_t outMaxPacket;               // from the OUT endpoint descriptor
    // Ending a waiting get early (the link stops its reader this way).
    std::mutex transferLock;       // guards inFlight
    libusb_transfer* inFlight;     // the IN transfer being waited for, or null
    std::atomic<bool> wakePending; // an interrupt not yet seen by a get
    int wakeFd;                    // kernel mode: eventfd that ends a poll; -1 none
};

/* The process-wide libusb context, made on first use; null when libusb cannot start. */
libusb_context* Orvane_libusb_context(void);
void Orvane_libusb_init(void);
/* Shuts the context down; the next user makes a fresh one. No stream or enumeration may be using it. */
void Orvane_libusb_exit(void);

/* Vendor 0x24FF and a product id below 0x8000. */
bool is_orvane_device(libusb_device* device);
bool ovusb_is_kernel_driver_installed(uint32_t serialNumber);
/* Reads an open device's serial-number string as ASCII into text (size bytes, always
 * terminated); its length, or a negative libusb error. Fills descriptor on the way. */
int ovusb_read_serial_text(libusb_device* device, libusb_device_handle* handle, libusb_device_descriptor* descriptor,
                           unsigned char* text, int size);
/* Walks configuration 0 for the interface of class FF/88/10 and its bulk endpoints. LIBUSB_SUCCESS or an error. */
int find_usb_endpoints(ovusb* usb, libusb_device* device);

/* A device's place as "BUS-P1.P2..." (its bus and port chain); "" when libusb cannot tell. */
void ovusb_place(libusb_device* device, char* text, size_t size);

ovusb* ovusb_create_usb(uint32_t mode);
/* Opens the device with that serial string; with a non-empty place, only the one
 * plugged in there (two loaders may show the same serial string). */
aErr ovusb_open_orvane_device(ovusb* usb, const char* serialText);
aErr ovusb_open_orvane_device_at(ovusb* usb, const char* serialText, const char* place);
aErr ovusb_get_from_device(ovusb* usb, uint8_t* byte);
aErr ovusb_write_to_device(ovusb* usb, const uint8_t* data, uint32_t length);
aErr ovusb_close_orvane_device(ovusb* usb);
aErr ovusb_destroy(ovusb** usb);
/* Ends a get that waits for the device; that get (or the next one) answers aErrNotReady. */
void ovusb_interrupt(ovusb* usb);

#endif
