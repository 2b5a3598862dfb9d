// Device bytes as the link's reader takes them: assembled into packets one
// byte at a time, restarting on a refused byte or an odd address. Every
// complete packet must serialise back to the bytes that made it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aPacket* packet = aPacket_Create();
    if (!packet) return 0;
    std::vector<uint8_t> taken;
    for (size_t i = 0; i < size; ++i) {
        if (aPacket_AddByte(packet, data[i]) != aErrNone || (packet->address & 1)) {
            aPacket_Reset(packet);
            taken.clear();
            continue;
        }
        taken.push_back(data[i]);
        if (!aPacket_IsComplete(packet)) continue;
        uint8_t bytes[aPACKET_MAX_BYTES];
        size_t length = 0;
        if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) != aErrNone || length != taken.size() ||
            memcmp(bytes, taken.data(), length) != 0)
            abort();
        aPacket_Reset(packet);
        taken.clear();
    }
    aPacket_Destroy(&packet);
    return 0;
}
