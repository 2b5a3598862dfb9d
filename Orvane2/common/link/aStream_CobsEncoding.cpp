/*
 * aStream_CobsEncoding: framing, CRC and the frame-by-frame reader.
 */
#include "aStream_CobsEncoding.h"

#include <stdlib.h>
#include <string.h>

#include "aPacket.h"
#include "cobs.h"
#include "crc8.h"

#define aCOBS_CHECK 0xC0B5

namespace {

struct CobsRef {
    aStreamGetProc get; // the wrapped transport
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc del;
    aStreamRef reference;
    uint16_t check;                      // 0xC0B5 while valid
    uint8_t receive[aCOBS_ENCODED_MAX];  // encoded bytes since the last delimiter, then the packet
    size_t receiveCount;                 // bytes collected, or decoded bytes available
    bool receiveOverflow;                // more bytes than any frame holds: drop this frame
    bool ready;                          // a decoded packet is being handed out
    size_t handOut;                      // next decoded byte to hand out
    aPacket* assembler;                  // collects written bytes into packets
    uint8_t send[aCOBS_ENCODED_MAX + 1]; // the frame being built, delimiter included
};

bool valid(const CobsRef* ref) {
    return ref != nullptr && ref->check == aCOBS_CHECK;
}

aErr sCobsStreamGet(uint8_t* byte, aStreamRef reference) {
    CobsRef* ref = static_cast<CobsRef*>(reference);
    if (!valid(ref) || byte == nullptr) return aErrParam;
    if (ref->ready) {
        *byte = ref->receive[ref->handOut++];
        if (ref->handOut >= ref->receiveCount) {
            ref->ready = false;
            ref->receiveCount = 0;
            ref->handOut = 0;
        }
        return aErrNone;
    }
    uint8_t in = 0;
    if (ref->get == nullptr) return aErrNotReady;
    aErr err = ref->get(&in, ref->reference);
    // A transport that failed (a port that went away) is reported, so the
    // link can tell a dead line from a quiet one.
    if (err != aErrNone) return err == aErrEOF ? aErrNotReady : err;
    if (in != 0) {
        if (ref->receiveCount < sizeof ref->receive)
            ref->receive[ref->receiveCount++] = in;
        else
            ref->receiveOverflow = true;
        return aErrNotReady;
    }
    if (ref->receiveCount == 0) return aErrNotReady;
    size_t length = ref->receiveOverflow ? 0 : cobs_decode_inplace(ref->receive, ref->receiveCount);
    ref->receiveCount = 0;
    ref->receiveOverflow = false;
    if (length <= 2 || length != static_cast<size_t>(ref->receive[1]) + 3 ||
        !crc8_check(ref->receive, length - 1, ref->receive[length - 1]))
        return aErrPacket;
    ref->receiveCount = length - 1; // the packet without its CRC
    ref->handOut = 0;
    ref->ready = true;
    return aErrNotReady;
}

aErr sCobsStreamPut(const uint8_t* byte, aStreamRef reference) {
    CobsRef* ref = static_cast<CobsRef*>(reference);
    if (!valid(ref)) return aErrParam;
    if (ref->put == nullptr) return aErrMode;
    return ref->put(byte, ref->reference);
}

aErr sCobsStreamWrite(const uint8_t* bytes, size_t count, aStreamRef reference) {
    CobsRef* ref = static_cast<CobsRef*>(reference);
    if (!valid(ref) || bytes == nullptr) return aErrParam;
    aErr result = aErrNone;
    for (size_t i = 0; i < count; ++i) {
        if (aPacket_AddByte(ref->assembler, bytes[i]) != aErrNone) {
            aPacket_Reset(ref->assembler); // a byte the assembler refuses is skipped
            continue;
        }
        if (!aPacket_IsComplete(ref->assembler)) continue;
        size_t length = 0;
        aPacket_GetBytes(ref->assembler, ref->send, aCOBS_BODY_MAX, &length);
        aPacket_Reset(ref->assembler);
        ref->send[length] = crc8_create(ref->send, length);
        size_t encoded = cobs_encode_inplace(ref->send, length + 1);
        ref->send[encoded] = 0;
        aErr err = aErrMode;
        if (ref->write)
            err = ref->write(ref->send, encoded + 1, ref->reference);
        else if (ref->put) {
            err = aErrNone;
            for (size_t j = 0; j <= encoded && err == aErrNone; ++j)
                err = ref->put(&ref->send[j], ref->reference);
        }
        if (err != aErrNone) result = err;
    }
    return result;
}

aErr sCobsStreamDelete(aStreamRef reference) {
    CobsRef* ref = static_cast<CobsRef*>(reference);
    if (!valid(ref)) return aErrParam;
    aErr err = ref->del ? ref->del(ref->reference) : aErrNone;
    aPacket_Destroy(&ref->assembler);
    ref->check = 0;
    free(ref);
    return err;
}

} // namespace

aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                                aStreamRef reference, aStream** stream) {
    if (stream == nullptr) return aErrParam;
    CobsRef* ref = static_cast<CobsRef*>(calloc(1, sizeof(CobsRef)));
    if (!ref) return aErrMemory;
    ref->assembler = aPacket_Create();
    if (!ref->assembler) {
        free(ref);
        return aErrMemory;
    }
    ref->get = get;
    ref->put = put;
    ref->write = write;
    ref->del = del;
    ref->reference = reference;
    ref->check = aCOBS_CHECK;
    *stream = aStream_Create(sCobsStreamGet, sCobsStreamPut, sCobsStreamWrite, sCobsStreamDelete, ref);
    if (!*stream) {
        aPacket_Destroy(&ref->assembler);
        free(ref);
        return aErrResource;
    }
    return aErrNone;
}
