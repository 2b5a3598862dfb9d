/*
 * aStreamUSB: an Orvane device on USB as a stream, opened by serial number.
 * Through the maker's kernel driver when "/dev/orvane.%08X" exists for the
 * serial number, else through libusb. A get with nothing buffered waits up
 * to a second for the device.
 */
#ifndef ORVANE2_ASTREAMUSB_H
#define ORVANE2_ASTREAMUSB_H

#include <stdint.h>

#include "aStream.h"

#define aUSBS_CHECK 0xDEAD

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);

/* The process-wide libusb context (a libusb_context*), made on first use; null when libusb cannot start. */
void* Orvane_libusb_context_ref(void);
void Orvane_libusb_init(void);
/* Shuts the shared context down; the next user makes a fresh one. */
void Orvane_libusb_exit(void);

#endif
