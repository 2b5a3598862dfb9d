// The recovery code's parsers of boot ROM bytes: ISP status lines, uuencoded
// data lines, return-code names, and serial download replies on USB and serial.
#include <cstddef>
#include <cstdint>
#include <string>

#include "HID_SDPLoader.h"
#include "NXPSerial.h"
#include "Serial_SDPLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    long code = 0;
    NXPSerialClass::ParseStatus(line.c_str(), &code);
    NXPSerialClass::GetErrorText(line.c_str());
    uint8_t decoded[64];
    NXPSerialClass::uudecode(decoded, size % 65, line.c_str());
    SDPBytes reply(data, data + size);
    uint32_t index = size ? data[0] : 0, word = 0;
    HID_SDPLoader hid(0x1FC9, 0x0130);
    hid.getDataFromBuffer(reply, index, word);
    Serial_SDPLoader serial("");
    serial.getDataFromBuffer(reply, index & 0x1F, word);
    return 0;
}
