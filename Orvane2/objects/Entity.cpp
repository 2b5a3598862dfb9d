/*
 * EntityClass: requests, acknowledgements and byte-array reads.
 */
#include "Entity.h"

#include <cstring>

namespace Tavrin {
namespace Orvane {

// Per-entity state behind every call: the module gives both the address and the link, and command
// and index go into each UEI record this entity sends or waits for.
struct EntityClass::impl {
    EntityClass* owner;       // the entity
    Module* module = nullptr; // not owned; null until init
    uint8_t command = 0;      // the entity class
    uint8_t index = 0;        // which instance
};

namespace {

// The byte-array reply filter: the plain UEI match, then the expected sequence.
bool bytesFilter(const aPacket* packet, void* reference) {
    // The reference is the record getUEIBytes passes in: it carries the write pointer, the
    // capacity, the pointer to the running length and the sequence the next chunk must carry.
    uei* record = static_cast<uei*>(reference);
    if (!Link::isUEIReply(packet, *record)) return false;
    if (Link::takeUEIErrorReply(packet, *record)) return true;
    if (packet->dataSize < 4) {
        // Too short to be a chunk: taken as an error reply, never a negative length.
        record->specifier |= ueiSPECIFIER_ERROR;
        record->value.byteVal = aErrPacket;
        return true;
    }
    // A reply with another sequence is left for a later wait, not taken and not counted as an
    // error.
    if (aUEI_getBytesSequence(packet) != record->sequence) return false; // for later
    // Example: a packet with dataSize 10 gives count 6, copied from data offset 3.
    size_t count = packet->dataSize - 4u;
    // Example: bufSize 16, 12 bytes already received, a 6-byte chunk gives 18 > 16, so nothing is
    // copied and the read ends with aErrMemory.
    if (*record->receivedSize + count > record->bufSize) {
        record->specifier |= ueiSPECIFIER_ERROR;
        record->value.byteVal = aErrMemory;
        return true;
    }
    memcpy(record->value.bufPtr, packet->data + 3, count);
    // The pointer moves past each chunk so the next one is appended; the record no longer points
    // at the start of the caller's buffer.
    record->value.bufPtr += count;
    *record->receivedSize += count;
    record->sequence = aUEI_getBytesSequence(packet);
    // getUEIBytes keeps waiting only while this is 1.
    record->more = aUEI_getBytesContinue(packet) ? 1 : 0;
    return true;
}

// A link failure comes first; otherwise an error-flagged reply carries the device's error code in
// byteVal.
aErr replyResult(aErr received, const uei& record) {
    if (received != aErrNone) return received;
    if (record.specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(record.value.byteVal);
    return aErrNone;
}

} // namespace

// Until init gives a module, link() is null, so every call that needs the link returns
// aErrResource.
EntityClass::EntityClass() : m_impl(new impl()) {
    m_impl->owner = this;
}

EntityClass::~EntityClass() = default;

// Nothing is checked here: a null module leaves the entity unlinked, and a second call retargets
// it.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
}

uint8_t EntityClass::getIndex() const {
    return m_impl->index;
}

Module* EntityClass::module() const {
    return m_impl->module;
}

// Looked up on each call, never cached, so requests follow whatever link the module has now.
Link* EntityClass::link() const {
    return m_impl->module ? m_impl->module->getLink() : nullptr;
}

// A get is first answered from the link's stream table; only aErrNotFound from it sends a real
// request. A set always goes to the module and waits for the reply with the acknowledge bit.
aErr EntityClass::request(uint8_t option, uei& record, bool set, bool withSubIndex, uint8_t subIndex) {
    Link* l = link();
    if (!l) return aErrResource;
    uint8_t address = m_impl->module->getModuleAddress();
    if (!set) {
        // A streamed value is answered from the link's table, without asking the module.
        uint8_t streamed = record.type == ueiTypeByte ? record.value.byteVal : withSubIndex ? subIndex : 0;
        uint32_t value = 0;
        aErr err = l->getStreamValue(address, m_impl->command, option, m_impl->index, streamed, &value);
        // Any answer but aErrNotFound, aErrStreamStale included, ends the request with the table's
        // value stored as an int.
        if (err != aErrNotFound) {
            record.type = ueiTypeInt;
            record.value.intVal = value;
            return err;
        }
    }
    record.module = address;
    record.command = m_impl->command;
    record.option = static_cast<uint8_t>(option | (set ? ueiOPTION_SET : ueiOPTION_GET));
    record.specifier = static_cast<uint8_t>(m_impl->index | ueiSPECIFIER_REQUEST);
    aErr err = withSubIndex ? l->sendUEI(record, subIndex) : l->sendUEI(record);
    if (err != aErrNone) return err;
    // A get's reply carries the bare option; a set's reply must carry the option with the
    // acknowledge bit, or it is not taken.
    uint8_t replyOption = set ? static_cast<uint8_t>(option | ueiOPTION_ACK) : option;
    return replyResult(l->receiveUEI(address, m_impl->command, replyOption, m_impl->index, record), record);
}

aErr EntityClass::getUEI(uint8_t option, uei& record) {
    return request(option, record, false, false, 0);
}

aErr EntityClass::setUEI(uint8_t option, uei& record) {
    return request(option, record, true, false, 0);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subIndex, uei& record) {
    return request(option, record, true, true, subIndex);
}

// A set with no value, for options that act rather than store.
aErr EntityClass::callUEI(uint8_t option) {
    uei record{};
    record.type = ueiTypeVoid;
    return setUEI(option, record);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    uei record{};
    record.type = ueiTypeByte;
    record.value.byteVal = value;
    return setUEI(option, record);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    uei record{};
    record.type = ueiTypeShort;
    record.value.shortVal = value;
    return setUEI(option, record);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    uei record{};
    record.type = ueiTypeInt;
    record.value.intVal = value;
    return setUEI(option, record);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subIndex, uint8_t value) {
    uei record{};
    record.type = ueiTypeByte;
    record.value.byteVal = value;
    return setUEI(option, subIndex, record);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subIndex, uint16_t value) {
    uei record{};
    record.type = ueiTypeShort;
    record.value.shortVal = value;
    return setUEI(option, subIndex, record);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subIndex, uint32_t value) {
    uei record{};
    record.type = ueiTypeInt;
    record.value.intVal = value;
    return setUEI(option, subIndex, record);
}

// A null buffer is allowed only with length 0.
aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    if (!data && length) return aErrParam;
    uei record{};
    record.type = ueiTypeBytes;
    record.value.bufPtr = const_cast<uint8_t*>(data);
    record.bufSize = length;
    return setUEI(option, record);
}

namespace {

// A stale streamed value is still stored. The cast narrows: an int reply of 0x1234 read through
// getUEI8 stores 0x34.
template <typename T> aErr storeValue(aErr err, const uei& record, T* value) {
    if (err != aErrNone && err != aErrStreamStale) return err;
    switch (record.type) {
    case ueiTypeByte:
        *value = static_cast<T>(record.value.byteVal);
        break;
    case ueiTypeShort:
        *value = static_cast<T>(record.value.shortVal);
        break;
    default:
        *value = static_cast<T>(record.value.intVal);
        break;
    }
    return err;
}

} // namespace

// A void record makes the stream lookup use sub-index 0.
aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    if (!value) return aErrParam;
    uei record{};
    record.type = ueiTypeVoid;
    return storeValue(getUEI(option, record), record, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    if (!value) return aErrParam;
    uei record{};
    record.type = ueiTypeVoid;
    return storeValue(getUEI(option, record), record, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    if (!value) return aErrParam;
    uei record{};
    record.type = ueiTypeVoid;
    return storeValue(getUEI(option, record), record, value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subIndex, uint8_t* value) {
    if (!value) return aErrParam;
    uei record{};
    record.type = ueiTypeByte;
    record.value.byteVal = subIndex;
    return storeValue(getUEI(option, record), record, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subIndex, uint16_t* value) {
    if (!value) return aErrParam;
    uei record{};
    record.type = ueiTypeByte;
    record.value.byteVal = subIndex;
    return storeValue(getUEI(option, record), record, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subIndex, uint32_t* value) {
    if (!value) return aErrParam;
    uei record{};
    record.type = ueiTypeByte;
    record.value.byteVal = subIndex;
    return storeValue(getUEI(option, record), record, value);
}

// One get request, then one wait per chunk: bytesFilter appends each chunk to the buffer and adds
// to *length, which stays 0 on early failure. The first expected sequence is 0 from the zeroed
// record.
aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length) {
    if (!buffer || !length || capacity == 0) return aErrParam;
    *length = 0;
    Link* l = link();
    if (!l) return aErrResource;
    uint8_t address = m_impl->module->getModuleAddress();
    uei request{};
    request.module = address;
    request.command = m_impl->command;
    request.option = static_cast<uint8_t>(option | ueiOPTION_GET);
    request.specifier = static_cast<uint8_t>(m_impl->index | ueiSPECIFIER_REQUEST);
    request.type = ueiTypeVoid;
    aErr err = l->sendUEI(request);
    if (err != aErrNone) return err;
    // Not typed as a byte array: that would make each wait the 4000 ms of a
    // large write's acknowledgement; every chunk of a read is waited for 1000 ms.
    uei record{};
    record.type = ueiTypeVoid;
    record.value.bufPtr = buffer;
    record.bufSize = capacity;
    record.receivedSize = length;
    for (;;) {
        // Cleared before each wait so an error reply, which leaves it alone, cannot look like more
        // to come.
        record.more = 0;
        err = l->receiveUEI(address, m_impl->command, option, m_impl->index, record, bytesFilter);
        if (err != aErrNone) return err;
        if (record.specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(record.value.byteVal);
        if (record.more != 1) return aErrNone;
        // The filter leaves the sequence just taken; the next one is that plus one within seven
        // bits, so 127 is followed by 0.
        record.sequence = static_cast<uint8_t>((record.sequence + 1) & 0x7F);
    }
}

// Turns a byte count into an element count: 12 bytes of 4-byte elements give 3; 10 bytes give
// aErrMemory and leave the count as it was.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t elementSize) {
    if (!count || elementSize == 0) return aErrParam;
    if (*count % elementSize != 0) return aErrMemory;
    *count /= elementSize;
    return aErrNone;
}

// Only waits: no request is sent, the reply must carry the bare option, and *value is written only
// on success. The int argument is not used.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, int) {
    if (!value) return aErrParam;
    Link* l = link();
    if (!l) return aErrResource;
    uei record{};
    aErr err = l->receiveUEI(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index, record);
    err = replyResult(err, record);
    if (err == aErrNone) *value = record.value.intVal;
    return err;
}

// Drops queued replies that match this entity and option.
aErr EntityClass::drainUEI(uint8_t option) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->dropMatchingUEIPackets(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index);
}

// Sends the request through a temporary entity of class cmdENTITYSTORE, index 0, on the same
// module. The value packs this entity into two bytes: command 5, index 2 gives 5 * 256 + 2 = 1282.
aErr EntityClass::storeCommand(uint8_t option) {
    if (!link()) return aErrResource;
    EntityClass store;
    store.init(m_impl->module, cmdENTITYSTORE, 0);
    return store.setUEI32(option, static_cast<uint32_t>(m_impl->command) * 256u + m_impl->index);
}

// Option 0 of the store entity.
aErr EntityClass::saveEntityToStore() {
    return storeCommand(0);
}
// Option 1 of the store entity.
aErr EntityClass::resetEntityToFactoryDefaults() {
    return storeCommand(1);
}
// Option 2 of the store entity.
aErr EntityClass::loadEntityFromStore() {
    return storeCommand(2);
}

// A raw packet to this entity's module, outside the UEI record format.
aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->sendPacket(m_impl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data, size_t capacity,
                                uint8_t minLength, uint8_t maxLength) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->receivePacket(m_impl->module->getModuleAddress(), match, length, data, capacity, minLength, maxLength);
}

aErr EntityClass::dropPackets(const uint8_t* match, uint8_t count) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->dropMatchingPackets(m_impl->module->getModuleAddress(), match, count);
}

// Passes option 0xFF with this entity's command and index.
aErr EntityClass::setStreamEnabled(bool enable) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->enableStream(m_impl->module->getModuleAddress(), m_impl->command, 0xFF, m_impl->index, enable);
}

// Unlike setStreamEnabled, this names one option.
aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, StreamCallback callback, void* reference) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->registerStreamCallback(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index, enable,
                                     callback, reference);
}

// Passes 0xFF for both the option and the sub-index; at most capacity entries are written, with
// *count set by the link.
aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->getStreamStatus(m_impl->module->getModuleAddress(), m_impl->command, 0xFF, m_impl->index, 0xFF, entries,
                              capacity, count);
}

} // namespace Orvane
} // namespace Tavrin
