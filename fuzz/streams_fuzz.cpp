// Stream packets from a device: sample types, lengths and decoding, and the
// stream filter's handling of whatever arrives (exact and wildcard entries).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Link.h"
#include "StreamTable.h"

using namespace Tavrin::Orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    aPacket packet{};
    packet.check = 0xBEEF;
    packet.address = static_cast<uint8_t>(data[0] & 0xFE);
    packet.dataSize = static_cast<uint8_t>(size - 1 > aPACKET_MAX_DATA ? aPACKET_MAX_DATA : size - 1);
    memcpy(packet.data, data + 1, packet.dataSize);
    packet.curIndex = static_cast<uint8_t>(packet.dataSize + 2);
    uint8_t type = 0, subIndex = 0;
    uint64_t timestamp = 0;
    uint32_t value = 0;
    Link::getStreamPacketType(&packet, &type);
    Link::isStreamSample(&packet);
    Link::getStreamSample(&packet, &timestamp, &value, &subIndex);
    StreamTable table;
    {
        std::lock_guard<std::mutex> hold(table.Lock());
        uint64_t key = Link::createStreamKey(packet.address, 0xFF, 0xFF, 0xFF, 0xFF);
        table.Entries()[key].key = key;
    }
    StreamTable::Filter(&packet, &table);
    return 0;
}
