/*
 * aStream_CobsEncoding: one device packet per frame on a byte transport.
 *
 * A frame is the packet (address, length, data) and its CRC-8, COBS-encoded,
 * then a 0x00 delimiter. Writes are cut into packets and framed; reads hand
 * out the bytes of good frames and drop bad ones. The layer wraps another
 * transport's callbacks and owns that transport.
 */
#ifndef ORVANE2_ASTREAM_COBSENCODING_H
#define ORVANE2_ASTREAM_COBSENCODING_H

#include "aStream.h"

/* The largest frame: 31 bytes of packet and CRC, one code byte, the delimiter. */
#define aCOBS_BODY_MAX 31
#define aCOBS_ENCODED_MAX 32

aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                                aStreamRef reference, aStream** stream);

#endif
