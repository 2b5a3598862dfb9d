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
/* The same, only for the device plugged in at place ("BUS-P1.P2...", see
 * aLinkSpec_USBPlace; "" anywhere): a loader showing a serial number that
 * another unit's loader shows too is told apart by where it is. */
aErr aStream_CreateUSBAt(uint32_t serialNumber, const char* place, aStream** stream);

/* Makes the process-wide libusb context if it does not exist yet. */
void Orvane_libusb_init(void);
/* Shuts the shared context down; the next user makes a fresh one. */
void Orvane_libusb_exit(void);

#endif
