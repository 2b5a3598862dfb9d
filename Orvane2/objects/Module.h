/*
 * Module: one device module at one module address, with the Link it owns.
 * After a connection it can adopt the address the device reports
 * (auto-networking). Capability queries and the echo test live here.
 */
#ifndef ORVANE2_MODULE_H
#define ORVANE2_MODULE_H

#include <cstdint>
#include <memory>

#include "Link.h"

namespace Tavrin {
namespace Orvane {

class Module {
  public:
    Module(uint8_t address, uint8_t model);
    Module(uint8_t address, bool autoNetworking, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    aErr connect(linkType type, uint32_t serialNumber);
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    aErr connectFromSpec(const linkSpec& spec);
    aErr connectThroughLinkModule(Module& other);
    aErr reconnect();
    aErr disconnect();
    bool isConnected() const;
    aLinkStatus getStatus() const;
    uint8_t getModuleAddress() const { return m_moduleAddress; }
    void setModuleAddress(uint8_t address) { m_moduleAddress = address; }
    aErr getLinkSpecifier(linkSpec* spec) const;
    aErr getConfig(aEtherConfig* config) const;
    aErr setConfig(const aEtherConfig& config);
    Link* getLink() { return m_link.get(); }
    void setNetworkingMode(bool autoNetworking) { m_autoNetworking = autoNetworking; }

    // Capability queries; flags: 0x40 (get) or 0x80 (set), nothing else.
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    aErr getBuild(uint32_t* build);
    aErr classQuantity(uint8_t command, uint8_t* count);
    aErr subClassQuantity(uint8_t command, uint8_t index, uint8_t* count);
    aErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);
    // Echo test: the device repeats the data.
    aErr debug(const uint8_t* data, uint8_t length);
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

  private:
    aErr _autoNetwork(aErr connected);
    aErr capability(const uint8_t* request, uint8_t requestLength, uint8_t replyLength, uint8_t* reply);

    std::unique_ptr<Link> m_link; // owned, named "Link"
    uint8_t m_moduleAddress;      // address of every request
    bool m_autoNetworking;        // adopt the address the device reports on connect
    uint8_t m_model;              // discovery filter, 0 for any
};

} // namespace Orvane
} // namespace Tavrin

#endif
