/*
 * EntityClass: typed UEI access to one entity (command class and index) of
 * a module: get, set and call of byte, 16-bit, 32-bit and byte-array values,
 * each one request and one awaited reply, with the device's error replies
 * returned as codes. The entity does not own its module.
 */
#ifndef ORVANE2_ENTITY_H
#define ORVANE2_ENTITY_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Module.h"

namespace Tavrin {
namespace Orvane {

class EntityClass {
  public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    aErr getUEI(uint8_t option, uei& record);
    aErr setUEI(uint8_t option, uei& record);
    aErr setUEI(uint8_t option, uint8_t subIndex, uei& record);
    aErr callUEI(uint8_t option);
    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI8(uint8_t option, uint8_t subIndex, uint8_t value);
    aErr setUEI16(uint8_t option, uint8_t subIndex, uint16_t value);
    aErr setUEI32(uint8_t option, uint8_t subIndex, uint32_t value);
    aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI8(uint8_t option, uint8_t subIndex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint8_t subIndex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint8_t subIndex, uint32_t* value);
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length);
    static aErr getUEIBytesCheck(size_t* count, size_t elementSize);
    aErr awaitUEI32Val(uint8_t option, uint32_t* value, int unused);
    aErr drainUEI(uint8_t option);
    aErr saveEntityToStore();
    aErr resetEntityToFactoryDefaults();
    aErr loadEntityFromStore();
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data, size_t capacity = aPACKET_MAX_DATA,
                       uint8_t minLength = 0, uint8_t maxLength = 255);
    // Drops what is queued from the module that begins with match (leftovers of earlier requests).
    aErr dropPackets(const uint8_t* match, uint8_t count);

    // Streaming of this entity: all its options, one option with a callback, and what the link holds.
    aErr setStreamEnabled(bool enable);
    aErr registerOptionCallback(uint8_t option, bool enable, StreamCallback callback, void* reference);
    aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

    struct impl;

  protected:
    Module* module() const;
    Link* link() const; // null without a connected module's link

  private:
    aErr request(uint8_t option, uei& record, bool set, bool withSubIndex, uint8_t subIndex);
    aErr storeCommand(uint8_t option);

    std::unique_ptr<impl> m_impl;
};

} // namespace Orvane
} // namespace Tavrin

#endif
