/*
 * Link: a module's store slots and factory data, read and written in chunks.
 *
 * Store slots are numbered blocks of a module's non-volatile stores (command
 * 4): their capacity and size, and their contents through a handle the
 * module gives when a slot is opened, 25 bytes at a time going out, each
 * chunk answered with its 8-bit sum. Factory data are small indexed records
 * written at manufacture (command 94), carried 26 bytes a packet and closed
 * with the total length. Replies are told apart by store, slot or handle
 * and by index: two transfers to one module must not run at once.
 */
#include <cstring>
#include <vector>

#include "Link.h"
#include "aPacket.h"

namespace Tavrin {
namespace Orvane {

namespace {

const uint64_t kOpenMs = 3000;    // a slot's open may take a flash operation
const uint64_t kRequestMs = 1000; // every other request
const uint8_t kNoHandle = 255;
const size_t kSlotChunk = 25;
const size_t kFactoryChunk = 26;
const uint8_t kFactoryWrite = 0x10, kFactoryEnd = 0x20, kFactoryFirst = 0x40;
enum SlotRequest : uint8_t {
    kCapacity = 1,
    kSize = 2,
    kOpenRead = 3,
    kOpenWrite = 4,
    kRead = 6,
    kWrite = 7,
    kClose = 8
};

// Which reply a request waits for.
struct ReplyMatch {
    uint8_t address;
    uint8_t command;
    uint8_t sub;  // slots: the sub-command; factory: the index
    uint8_t a, b; // slots: store and slot (sub-commands 1 to 4) or the handle (a)
};

bool slotReply(const aPacket* p, void* reference) {
    const ReplyMatch* m = static_cast<const ReplyMatch*>(reference);
    if (p->address != m->address || p->dataSize < 4 || p->data[0] != cmdSLOT || (p->data[1] & 0x7F) != m->sub)
        return false;
    if (m->sub <= kOpenWrite) return p->data[2] == m->a && p->data[3] == m->b;
    return p->data[2] == m->a;
}

bool factoryReply(const aPacket* p, void* reference) {
    const ReplyMatch* m = static_cast<const ReplyMatch*>(reference);
    return p->address == m->address && p->dataSize >= 2 && p->data[0] == cmdFACTORY && (p->data[1] & 0x7F) == m->sub;
}

bool isError(const std::vector<uint8_t>& reply) {
    return reply.size() > 1 && (reply[1] & 0x80);
}

// The device's code from an error reply, at that data byte; a reply too short to hold one is aErrUnknown.
aErr codeAt(const std::vector<uint8_t>& reply, size_t at) {
    return reply.size() > at ? static_cast<aErr>(reply[at]) : aErrUnknown;
}

} // namespace

aErr Link::exchange(uint8_t module, uint8_t command, const uint8_t* request, uint8_t length, bool slot, uint8_t sub,
                    uint8_t a, uint8_t b, uint64_t timeoutMs, std::vector<uint8_t>& reply) {
    if (!isConnected()) return aErrConnection;
    ReplyMatch match{module, command, sub, a, b};
    // A reply that came too late for an earlier transfer must not answer this request.
    aLink_DrainPackets(getLinkId(), slot ? slotReply : factoryReply, &match);
    aErr err = sendPacket(module, command, length, request);
    if (err != aErrNone) return err;
    aPacket* packet = aLink_AwaitFirst(getLinkId(), slot ? slotReply : factoryReply, &match, timeoutMs);
    if (!packet) return aErrTimeout;
    reply.assign(packet->data, packet->data + packet->dataSize);
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::slotValue(uint8_t module, uint8_t request, uint8_t store, uint8_t slot, uint16_t* value) {
    if (!value) return aErrParam;
    const uint8_t bytes[3] = {request, store, slot};
    std::vector<uint8_t> reply;
    aErr err = exchange(module, cmdSLOT, bytes, 3, true, request, store, slot, kRequestMs, reply);
    if (err != aErrNone) return err;
    if (isError(reply)) return codeAt(reply, 4);
    if (reply.size() != 6) return aErrUnknown;
    *value = static_cast<uint16_t>(reply[4] << 8 | reply[5]);
    return aErrNone;
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity) {
    return slotValue(module, kCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size) {
    return slotValue(module, kSize, store, slot, size);
}

aErr Link::openSlot(uint8_t module, uint8_t request, uint8_t store, uint8_t slot, uint8_t* handle) {
    const uint8_t bytes[3] = {request, store, slot};
    std::vector<uint8_t> reply;
    aErr err = exchange(module, cmdSLOT, bytes, 3, true, request, store, slot, kOpenMs, reply);
    if (err != aErrNone) return err;
    if (isError(reply)) return codeAt(reply, 4);
    if (reply.size() < 5) return aErrUnknown;
    *handle = reply[4];
    return *handle == kNoHandle ? aErrMedia : aErrNone;
}

aErr Link::closeSlot(uint8_t module, uint8_t handle) {
    const uint8_t bytes[2] = {kClose, handle};
    std::vector<uint8_t> reply;
    aErr err = exchange(module, cmdSLOT, bytes, 2, true, kClose, handle, 0, kRequestMs, reply);
    if (err == aErrTimeout) return aErrNone; // a close that is not answered still closed
    if (err != aErrNone) return err;
    if (reply.size() != 4) return aErrIO;
    return isError(reply) ? codeAt(reply, 3) : aErrNone;
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
    if (!data) return aErrParam;
    if (!isConnected()) return aErrConnection;
    uint8_t handle = kNoHandle;
    aErr err = openSlot(module, kOpenWrite, store, slot, &handle);
    if (err != aErrNone) return err;
    for (size_t sent = 0; sent < length && err == aErrNone;) {
        size_t chunk = length - sent < kSlotChunk ? length - sent : kSlotChunk;
        uint8_t bytes[2 + kSlotChunk] = {kWrite, handle};
        memcpy(bytes + 2, data + sent, chunk);
        std::vector<uint8_t> reply;
        err = exchange(module, cmdSLOT, bytes, static_cast<uint8_t>(2 + chunk), true, kWrite, handle, 0, kRequestMs,
                       reply);
        if (err != aErrNone) break;
        if (isError(reply)) {
            err = codeAt(reply, 3);
            break;
        }
        // The sum is the fourth data byte; a longer reply (a device that says more) is still an answer.
        if (reply.size() < 4) {
            err = aErrUnknown;
            break;
        }
        uint8_t sum = 0;
        for (size_t i = 0; i < chunk; ++i)
            sum = static_cast<uint8_t>(sum + data[sent + i]);
        if (reply[3] != sum) err = aErrIO;
        sent += chunk;
    }
    aErr closed = closeSlot(module, handle);
    return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* length) {
    if (!buffer || !length) return aErrParam;
    if (!isConnected()) return aErrConnection;
    uint16_t size = 0;
    aErr err = storeSlotSize(module, store, slot, &size);
    if (err != aErrNone) return err;
    uint8_t handle = kNoHandle;
    if ((err = openSlot(module, kOpenRead, store, slot, &handle)) != aErrNone) return err;
    size_t wanted = size < capacity ? size : capacity, got = 0;
    while (got < wanted && err == aErrNone) {
        const uint8_t bytes[2] = {kRead, handle};
        std::vector<uint8_t> reply;
        err = exchange(module, cmdSLOT, bytes, 2, true, kRead, handle, 0, kRequestMs, reply);
        if (err != aErrNone) break;
        if (isError(reply)) {
            err = codeAt(reply, 3);
        } else if (reply.size() <= 3) {
            err = aErrUnknown;
        } else {
            // Never past the caller's capacity, whatever the module sends.
            size_t n = reply.size() - 3 < wanted - got ? reply.size() - 3 : wanted - got;
            memcpy(buffer + got, reply.data() + 3, n);
            got += n;
        }
    }
    aErr closed = closeSlot(module, handle);
    if (err == aErrNone) err = closed;
    if (err != aErrNone) return err;
    *length = got;
    return size > capacity ? aErrOverrun : aErrNone;
}

aErr Link::endFactoryTransfer(uint8_t module, size_t total) {
    const uint8_t bytes[4] = {kFactoryEnd, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    std::vector<uint8_t> reply;
    aErr err = exchange(module, cmdFACTORY, bytes, 3, false, kFactoryEnd & 0x0F, 0, 0, kRequestMs, reply);
    if (err != aErrNone) return err;
    if (isError(reply)) return reply.size() == 3 ? codeAt(reply, 2) : aErrUnknown;
    return aErrNone;
}

aErr Link::getFactoryData(uint8_t module, uint8_t index, uint8_t* buffer, size_t capacity, size_t* length) {
    if (!buffer || !length) return aErrParam;
    if (!isConnected()) return aErrConnection;
    index &= 0x0F;
    size_t total = 0;
    aErr err = aErrNone;
    for (bool first = true, more = true; more && err == aErrNone; first = false) {
        const uint8_t bytes[1] = {static_cast<uint8_t>(index | (first ? kFactoryFirst : 0))};
        std::vector<uint8_t> reply;
        err = exchange(module, cmdFACTORY, bytes, 1, false, index, 0, 0, kRequestMs, reply);
        if (err != aErrNone) break;
        if (reply.size() < 2) {
            err = aErrUnknown;
        } else if (total + reply.size() - 2 >= capacity) {
            err = aErrOverrun;
        } else if (isError(reply)) {
            err = codeAt(reply, 2);
        } else {
            memcpy(buffer + total, reply.data() + 2, reply.size() - 2);
            total += reply.size() - 2;
            more = reply.size() == aPACKET_MAX_DATA;
        }
    }
    if (err != aErrNone) return err;
    if ((err = endFactoryTransfer(module, total)) != aErrNone) return err;
    *length = total;
    return aErrNone;
}

aErr Link::setFactoryData(uint8_t module, uint8_t index, const uint8_t* data, size_t length) {
    if (length && !data) return aErrParam;
    if (!isConnected()) return aErrConnection;
    index &= 0x0F;
    aErr err = aErrNone;
    for (size_t sent = 0; sent < length && err == aErrNone;) {
        size_t chunk = length - sent < kFactoryChunk ? length - sent : kFactoryChunk;
        uint8_t bytes[1 + kFactoryChunk] = {
            static_cast<uint8_t>(index | kFactoryWrite | (sent == 0 ? kFactoryFirst : 0))};
        memcpy(bytes + 1, data + sent, chunk);
        std::vector<uint8_t> reply;
        err =
            exchange(module, cmdFACTORY, bytes, static_cast<uint8_t>(1 + chunk), false, index, 0, 0, kRequestMs, reply);
        if (err != aErrNone) break;
        if (isError(reply))
            err = codeAt(reply, 2);
        else if (reply.size() != 2)
            err = aErrSize;
        sent += chunk;
    }
    if (err != aErrNone) return err;
    return endFactoryTransfer(module, length);
}

} // namespace Orvane
} // namespace Tavrin
