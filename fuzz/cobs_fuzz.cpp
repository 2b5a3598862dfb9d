// A serial line's bytes through the packetized (COBS) stream, into packets as
// the link's reader assembles them: whatever frames the bytes hold, nothing
// reads or writes outside its buffers and the reading ends when the line runs
// dry. Also checks that decoding undoes encoding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aPacket.h"
#include "aStream_CobsEncoding.h"
#include "cobs.h"

namespace {

struct Line {
    const uint8_t* data; // the bytes on the line
    size_t size;
    size_t at; // next byte to hand out
};

aErr lineGet(uint8_t* byte, aStreamRef reference) {
    Line* line = static_cast<Line*>(reference);
    if (line->at >= line->size) return aErrNotReady;
    *byte = line->data[line->at++];
    return aErrNone;
}
aErr linePut(const uint8_t*, aStreamRef) {
    return aErrNone;
}
aErr lineWrite(const uint8_t*, size_t, aStreamRef) {
    return aErrNone;
}
aErr lineDelete(aStreamRef) {
    return aErrNone;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Round trip of the input as one frame body.
    std::vector<uint8_t> encoded(size + size / 254 + 2), decoded(size + 1);
    size_t n = cobs_encode(data, size, encoded.data());
    if (memchr(encoded.data(), 0, n)) abort();
    if (cobs_decode(encoded.data(), n, decoded.data()) != size || memcmp(decoded.data(), data, size) != 0) abort();

    // The stream, read as the link reads it (a refused byte restarts the packet).
    Line line{data, size, 0};
    aStream* stream = nullptr;
    if (aStream_CreateCobsEncoding(lineGet, linePut, lineWrite, lineDelete, &line, &stream) != aErrNone) return 0;
    aPacket* packet = aPacket_Create();
    for (size_t reads = 0; reads <= size + 1; ++reads) {
        uint8_t byte = 0;
        aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNotReady && line.at >= line.size) break;
        if (err != aErrNone) continue;
        if (aPacket_AddByte(packet, byte) != aErrNone || aPacket_IsComplete(packet)) aPacket_Reset(packet);
    }
    aPacket_Destroy(&packet);
    aStream_Destroy(&stream);
    return 0;
}
