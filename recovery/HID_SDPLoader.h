/*
 * HID_SDPLoader: serial-download bytes as USB HID reports, through hidapi.
 * Commands go out as report 1, data as report 2; the ROM answers with
 * report 3 (its security mode word) and report 4 (the status word).
 */
#ifndef RECOVERY_HID_SDPLOADER_H
#define RECOVERY_HID_SDPLOADER_H

#include "SDPLoader.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
  public:
    HID_SDPLoader(uint16_t vendor, uint16_t product);
    ~HID_SDPLoader() override;

    bool init() override;
    long writeData(const SDPBytes& packet) override;
    long readData(SDPBytes& out, uint32_t timeoutMs) override;
    bool getDataFromBuffer(const SDPBytes& reply, uint32_t index, uint32_t& word) override;

  private:
    hid_device_* m_handle = nullptr; // the open device, null when closed
    uint16_t m_vendor;               // USB vendor ID
    uint16_t m_product;              // USB product ID
};

#endif
