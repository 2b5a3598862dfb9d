/*
 * aStreamSerial: serial ports as streams.
 *
 * The raw serial stream answers a get at once (a byte, or aErrNotReady):
 * its user, the LPC programmer, paces itself. The packetized serial stream
 * carries one COBS frame per device packet for the link engine, and its get
 * waits up to aSERIAL_GET_WAIT_MS for the port to become readable, so an
 * idle link sleeps instead of spinning.
 */
#ifndef ORVANE2_ASTREAMSERIAL_H
#define ORVANE2_ASTREAMSERIAL_H

#include <stdint.h>

#include "aStream.h"

#define aSERIAL_PATH_MAX 4096
#define aSERIAL_GET_WAIT_MS 100

/* Baud codes 0..7: 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400. */
#define aSERIAL_BAUD_CODES 8

/* parity: 0 off, 1 even; dataBits: 0 eight, 1 seven; stopBits: 0 one, 1 two. */
aErr aStream_CreateSerial(const char* port, uint32_t baudCode, uint32_t parity, uint32_t dataBits, uint32_t stopBits,
                          aStream** stream);
aErr aStream_CreateSerial_Packetized(const char* port, uint32_t baudCode, uint32_t parity, uint32_t dataBits,
                                     uint32_t stopBits, aStream** stream);
/* The baud code of a rate, or -1 for a rate not in the table. */
int aStream_SerialBaudCode(uint32_t baudRate);

#endif
