// What the network hands the device library: broker frames (a packet per
// frame, anything else ignored) and discovery replies and beacons (a broker's
// 128-byte specifier). The first byte picks which.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "aServer_ZeroMQ.h"
#include "aEtherDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* bytes = data + 1;
    size_t length = size - 1;
    if (data[0] & 1) {
        linkSpec spec;
        if (aDiscovery_AcceptNetworkSpec(bytes, length, &spec)) {
            if (length != sizeof spec || !aLINKTYPE_IS_AETHER(spec.type)) abort();
            if (strnlen(spec.t.serial.portName, aLINKSPEC_PORTNAME_SIZE) >= aLINKSPEC_PORTNAME_SIZE) abort();
        }
    } else {
        aPacket packet;
        if (aServer_PacketFromFrame(bytes, length, &packet)) {
            if (packet.dataSize > aPACKET_MAX_DATA || packet.dataSize + 2u != length) abort();
            if (memcmp(packet.data, bytes + 2, packet.dataSize) != 0) abort();
        }
    }
    return 0;
}
