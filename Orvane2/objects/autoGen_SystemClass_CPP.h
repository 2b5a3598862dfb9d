/*
 * SystemClass: the system entity (command 3) of a module; each accessor reads
 * or writes one system value.
 */
#ifndef ORVANE2_AUTOGEN_SYSTEMCLASS_CPP_H
#define ORVANE2_AUTOGEN_SYSTEMCLASS_CPP_H

#include "Entity.h"

namespace Tavrin {
namespace Orvane {

// Each member maps to one option of the system entity through the EntityClass helpers, so adding a
// value means one option code and a matching helper.
class SystemClass : public EntityClass {
  public:
    // The command is fixed to cmdSYSTEM; a caller gives only the module and the entity index.
    void init(Module* module, uint8_t index) { EntityClass::init(module, cmdSYSTEM, index); }

    aErr getModule(uint8_t* value);
    aErr setRouter(uint8_t value);
    aErr getRouter(uint8_t* value);
    aErr setHBInterval(uint8_t value);
    aErr getHBInterval(uint8_t* value);
    aErr setLED(uint8_t value);
    aErr getLED(uint8_t* value);
    aErr setBootSlot(uint8_t value);
    aErr getBootSlot(uint8_t* value);
    aErr getVersion(uint32_t* value);
    aErr getModel(uint8_t* value);
    aErr getSerialNumber(uint32_t* value);
    // Actions with no value.
    aErr save();
    aErr reset();
    aErr getInputVoltage(uint32_t* value);
    aErr getModuleHardwareOffset(uint8_t* value);
    aErr getModuleBaseAddress(uint8_t* value);
    aErr setModuleSoftwareOffset(uint8_t value);
    aErr getModuleSoftwareOffset(uint8_t* value);
    aErr getRouterAddressSetting(uint8_t* value);
    aErr routeToMe(uint8_t value);
    aErr getInputCurrent(uint32_t* value);
    aErr getUptime(uint32_t* value);
    // Signed values: the device's 32-bit word taken as int32.
    aErr getMaximumTemperature(int32_t* value);
    aErr logEvents();
    aErr getUnregulatedVoltage(int32_t* value);
    aErr getUnregulatedCurrent(int32_t* value);
    aErr getTemperature(int32_t* value);
    aErr getMinimumTemperature(int32_t* value);
    aErr getInputPowerSource(uint8_t* value);
    aErr setInputPowerBehavior(uint8_t value);
    aErr getInputPowerBehavior(uint8_t* value);
    aErr getPowerLimit(uint32_t* value);
    aErr setPowerLimitMax(uint32_t value);
    aErr getPowerLimitMax(uint32_t* value);
    aErr getPowerLimitState(uint32_t* value);
    aErr resetDeviceToFactoryDefaults();
    aErr setLinkInterface(uint8_t value);
    aErr getLinkInterface(uint8_t* value);
    aErr getHardwareVersion(uint32_t* value);
    aErr getErrors(uint32_t* value);
    aErr setLEDMaxBrightness(uint8_t value);
    aErr getLEDMaxBrightness(uint8_t* value);
    aErr getBuild(uint32_t* value);
    aErr getProtocolFeatures(uint32_t* value);
    // count is in 32-bit words, sent as 4*count bytes.
    aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
    // capacity is counted in words, not bytes.
    aErr getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count);
    aErr setName(const uint8_t* name, size_t length);
    // capacity is in bytes; the length read comes back through length.
    aErr getName(uint8_t* buffer, size_t capacity, size_t* length);
};

} // namespace Orvane
} // namespace Tavrin

#endif
