/*
 * Serial_SDPLoader: serial-download bytes on a serial port (115200 8N1, raw).
 * The packets go out without their HID report ID; replies are the mode
 * word and the status word, eight bytes.
 */
#ifndef RECOVERY_SERIAL_SDPLOADER_H
#define RECOVERY_SERIAL_SDPLOADER_H

#include <memory>

#include "SDPLoader.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    // The path is borrowed: the caller keeps it alive.
    explicit Serial_SDPLoader(const char* port);
    ~Serial_SDPLoader() override;

    bool init() override;
    long writeData(const SDPBytes& packet) override;
    long readData(SDPBytes& out, uint32_t timeoutMs) override;
    bool getDataFromBuffer(const SDPBytes& reply, uint32_t index, uint32_t& word) override;

  private:
    std::unique_ptr<PrivateSerial_SDPLoader> m_private; // the port's descriptor and settings
};

#endif
