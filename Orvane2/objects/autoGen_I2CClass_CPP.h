/*
 * I2CClass: a module's I2C bus (command 8), driven with raw command packets.
 * Every reply carries a status byte: bit 7 set means failure, with the aErr
 * code in bits 0 to 6.
 */
#ifndef ORVANE2_AUTOGEN_I2CCLASS_CPP_H
#define ORVANE2_AUTOGEN_I2CCLASS_CPP_H

#include "Entity.h"

namespace Tavrin {
namespace Orvane {

class I2CClass : public EntityClass {
  public:
    void init(Module* module, uint8_t index) { EntityClass::init(module, cmdI2C, index); }

    // Reads length bytes (at most 23) from a bus address into data.
    aErr read(uint8_t address, uint8_t length, uint8_t* data);
    aErr write(uint8_t address, uint8_t length, const uint8_t* data);
    aErr setPullup(bool on);
    aErr setSpeed(uint8_t speed); // 0 to 3, sent with later transfers
    aErr getSpeed(uint8_t* speed);

  private:
    aErr transfer(const uint8_t* request, uint8_t requestLength, uint8_t matchLength, uint8_t* reply,
                  uint8_t* replyLength);

    uint8_t m_speed = 0; // bus speed code
};

} // namespace Orvane
} // namespace Tavrin

#endif
