/*
 * SystemClass: the system accessors, one option code each.
 */
#include "autoGen_SystemClass_CPP.h"

namespace Tavrin {
namespace Orvane {

// Each accessor only passes its option code to a typed helper; a getter and setter of one value
// share one code, e.g. setRouter and getRouter both use 2.
aErr SystemClass::getModule(uint8_t* value) {
    return getUEI8(1, value);
}
aErr SystemClass::setRouter(uint8_t value) {
    return setUEI8(2, value);
}
aErr SystemClass::getRouter(uint8_t* value) {
    return getUEI8(2, value);
}
aErr SystemClass::setHBInterval(uint8_t value) {
    return setUEI8(3, value);
}
aErr SystemClass::getHBInterval(uint8_t* value) {
    return getUEI8(3, value);
}
aErr SystemClass::setLED(uint8_t value) {
    return setUEI8(4, value);
}
aErr SystemClass::getLED(uint8_t* value) {
    return getUEI8(4, value);
}
aErr SystemClass::setBootSlot(uint8_t value) {
    return setUEI8(6, value);
}
aErr SystemClass::getBootSlot(uint8_t* value) {
    return getUEI8(6, value);
}
// The version is a 32-bit value, read through getUEI32 unlike the byte-sized options around it.
aErr SystemClass::getVersion(uint32_t* value) {
    return getUEI32(7, value);
}
aErr SystemClass::getModel(uint8_t* value) {
    return getUEI8(8, value);
}
aErr SystemClass::getSerialNumber(uint32_t* value) {
    return getUEI32(9, value);
}
// save, reset, logEvents and resetDeviceToFactoryDefaults carry no value and go through callUEI.
aErr SystemClass::save() {
    return callUEI(10);
}
aErr SystemClass::reset() {
    return callUEI(11);
}
aErr SystemClass::getInputVoltage(uint32_t* value) {
    return getUEI32(12, value);
}
aErr SystemClass::getModuleHardwareOffset(uint8_t* value) {
    return getUEI8(13, value);
}
aErr SystemClass::getModuleBaseAddress(uint8_t* value) {
    return getUEI8(14, value);
}
aErr SystemClass::setModuleSoftwareOffset(uint8_t value) {
    return setUEI8(15, value);
}
aErr SystemClass::getModuleSoftwareOffset(uint8_t* value) {
    return getUEI8(15, value);
}
aErr SystemClass::getRouterAddressSetting(uint8_t* value) {
    return getUEI8(16, value);
}
// Option 20 is a set with no matching getter.
aErr SystemClass::routeToMe(uint8_t value) {
    return setUEI8(20, value);
}
aErr SystemClass::getInputCurrent(uint32_t* value) {
    return getUEI32(21, value);
}
aErr SystemClass::getUptime(uint32_t* value) {
    return getUEI32(22, value);
}
// The signed getters read the 32-bit word into the int32 storage unchanged, so a word 0xFFFFFFF6
// reads as -10.
aErr SystemClass::getMaximumTemperature(int32_t* value) {
    return getUEI32(23, reinterpret_cast<uint32_t*>(value));
}
aErr SystemClass::logEvents() {
    return callUEI(24);
}
aErr SystemClass::getUnregulatedVoltage(int32_t* value) {
    return getUEI32(25, reinterpret_cast<uint32_t*>(value));
}
aErr SystemClass::getUnregulatedCurrent(int32_t* value) {
    return getUEI32(26, reinterpret_cast<uint32_t*>(value));
}
aErr SystemClass::getTemperature(int32_t* value) {
    return getUEI32(27, reinterpret_cast<uint32_t*>(value));
}
aErr SystemClass::getMinimumTemperature(int32_t* value) {
    return getUEI32(28, reinterpret_cast<uint32_t*>(value));
}
aErr SystemClass::getInputPowerSource(uint8_t* value) {
    return getUEI8(29, value);
}
aErr SystemClass::setInputPowerBehavior(uint8_t value) {
    return setUEI8(30, value);
}
aErr SystemClass::getInputPowerBehavior(uint8_t* value) {
    return getUEI8(30, value);
}
// Option 33 is read-only, 34 is both read and written, and 35 is read-only.
aErr SystemClass::getPowerLimit(uint32_t* value) {
    return getUEI32(33, value);
}
aErr SystemClass::setPowerLimitMax(uint32_t value) {
    return setUEI32(34, value);
}
aErr SystemClass::getPowerLimitMax(uint32_t* value) {
    return getUEI32(34, value);
}
aErr SystemClass::getPowerLimitState(uint32_t* value) {
    return getUEI32(35, value);
}
aErr SystemClass::resetDeviceToFactoryDefaults() {
    return callUEI(37);
}
aErr SystemClass::setLinkInterface(uint8_t value) {
    return setUEI8(38, value);
}
aErr SystemClass::getLinkInterface(uint8_t* value) {
    return getUEI8(38, value);
}
aErr SystemClass::getHardwareVersion(uint32_t* value) {
    return getUEI32(40, value);
}
aErr SystemClass::getErrors(uint32_t* value) {
    return getUEI32(41, value);
}
aErr SystemClass::setLEDMaxBrightness(uint8_t value) {
    return setUEI8(42, value);
}
aErr SystemClass::getLEDMaxBrightness(uint8_t* value) {
    return getUEI8(42, value);
}
// Reads option 43 of the system entity, apart from Module::getBuild.
aErr SystemClass::getBuild(uint32_t* value) {
    return getUEI32(43, value);
}
aErr SystemClass::getProtocolFeatures(uint32_t* value) {
    return getUEI32(45, value);
}

// The words are sent as their bytes in memory order: 3 words become 12 bytes.
aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
    return setUEIBytes(31, reinterpret_cast<const uint8_t*>(words), count * 4);
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
    // The capacity in words becomes a byte capacity; getUEIBytesCheck runs only when the read
    // succeeded, with 4 as its element size, and its result is returned.
    aErr err = getUEIBytes(31, reinterpret_cast<uint8_t*>(words), capacity * 4, count);
    return err != aErrNone ? err : getUEIBytesCheck(count, 4);
}

// The name is sent as length raw bytes; this code adds no terminator.
aErr SystemClass::setName(const uint8_t* name, size_t length) {
    return setUEIBytes(32, name, length);
}

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* length) {
    // Same pattern as the config read, with an element size of 1.
    aErr err = getUEIBytes(32, buffer, capacity, length);
    return err != aErrNone ? err : getUEIBytesCheck(length, 1);
}

} // namespace Orvane
} // namespace Tavrin
