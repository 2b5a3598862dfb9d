/*
 * Module: connections with auto-networking, capability queries, echo test.
 */
#include "Module.h"

#include <cstring>

#include "aTime.h"

namespace Tavrin {
namespace Orvane {

// Delegates with auto-networking turned on.
Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool autoNetworking, uint8_t model)
    : m_link(new Link("Link")), m_moduleAddress(address), m_autoNetworking(autoNetworking), m_model(model) {}

Module::~Module() = default;

aErr Module::_autoNetwork(aErr connected) {
    // A failed connection is passed through unchanged.
    if (connected != aErrNone) return connected;
    if (!m_autoNetworking || !m_link) return aErrNone;
    uint8_t address = 0;
    aErr err = aErrNotReady;
    // Asks the link for its module address up to four times, sleeping 5 ms after each
    // aErrNotReady. After four aErrNotReady replies, that error is returned even though the link
    // is up.
    for (int attempt = 0; attempt < 4 && err == aErrNotReady; ++attempt) {
        err = m_link->getModuleAddress(&address);
        if (err == aErrNotReady) aTime_MSSleep(5);
    }
    // A zero address, or one equal to the current address, leaves m_moduleAddress as it is.
    if (err == aErrNone && address != 0 && address != m_moduleAddress) m_moduleAddress = address;
    return err;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
    // A zero serial number is refused here, but discoverAndConnect accepts one.
    if (serialNumber == 0) return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (!m_link) return aErrInitialization;
    return _autoNetwork(m_link->discoverAndConnect(type, serialNumber, m_model));
}

aErr Module::connectFromSpec(const linkSpec& spec) {
    if (!m_link) return aErrInitialization;
    // A link that already has an id is treated as busy.
    if (m_link->getLinkId() != 0) return aErrBusy;
    aErr err = m_link->setLinkSpecifier(spec);
    if (err != aErrNone) return err;
    return _autoNetwork(m_link->connect());
}

aErr Module::connectThroughLinkModule(Module& other) {
    if (!m_link) return aErrInitialization;
    // Already being connected counts as success, and nothing is changed.
    if (isConnected()) return aErrNone;
    if (!other.m_link) return aErrInitialization;
    linkSpec spec;
    aErr err = other.m_link->getLinkSpecifier(&spec);
    if (err != aErrNone) return err;
    aEtherConfig config;
    err = other.m_link->getConfig(&config);
    // The other module's Ethernet configuration is copied into this module before the link
    // specifier is chosen.
    if (err == aErrNone) err = setConfig(config);
    if (err != aErrNone) return err;
    if (config.enabled) {
        // Through the other module's broker.
        spec.type = AETHER;
        spec.t.ip.ipAddress = config.networkInterface;
        spec.t.ip.ipPort = config.assignedPort;
    }
    err = m_link->setLinkSpecifier(spec);
    if (err == aErrNone) err = m_link->connectThroughLinkModule(*other.m_link);
    if (err == aErrNone) m_autoNetworking = false; // the caller sets a routed module's address
    return err;
}

aErr Module::reconnect() {
    if (!m_link) return aErrInitialization;
    return _autoNetwork(m_link->connect());
}

aErr Module::disconnect() {
    if (m_link) m_link->disconnect();
    return aErrNone;
}

bool Module::isConnected() const {
    return m_link && m_link->isConnected();
}

aLinkStatus Module::getStatus() const {
    return m_link ? m_link->getStatus() : kLinkStatusError;
}

aErr Module::getLinkSpecifier(linkSpec* spec) const {
    if (!m_link) return aErrNotReady;
    return m_link->getLinkSpecifier(spec);
}

aErr Module::getConfig(aEtherConfig* config) const {
    if (!m_link) return aErrNotReady;
    if (!config) return aErrParam;
    return m_link->getConfig(config);
}

aErr Module::setConfig(const aEtherConfig& config) {
    if (!m_link) return aErrNotReady;
    return m_link->setConfig(config);
}

// request[0] is sent as the packet's command and the rest as its data. The reply must have exactly
// replyLength bytes, and its first min(replyLength−1, requestLength) bytes must echo the request.
// For example, in hasUEI five bytes are compared, and reply[5] is the result.
aErr Module::capability(const uint8_t* request, uint8_t requestLength, uint8_t replyLength, uint8_t* reply) {
    if (!m_link) return aErrInitialization;
    if (!m_link->isConnected()) return aErrConnection;
    aErr err = m_link->sendPacket(m_moduleAddress, request[0], static_cast<uint8_t>(requestLength - 1), request + 1);
    if (err != aErrNone) return err;
    // A length of 1 makes receivePacket match the reply on the first request byte, the command.
    uint8_t length = 1; // matched on the command byte
    uint8_t data[aPACKET_MAX_DATA];
    err = m_link->receivePacket(m_moduleAddress, request, &length, data, sizeof data);
    if (err != aErrNone) return err;
    if (length != replyLength ||
        memcmp(data, request, replyLength - 1 < requestLength ? replyLength - 1 : requestLength) != 0)
        return aErrUnknown;
    memcpy(reply, data, replyLength);
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // flags must be exactly one of the get or set option flags.
    if (flags != ueiOPTION_GET && flags != ueiOPTION_SET) return aErrParam;
    const uint8_t request[] = {cmdCAPABILITY, 1, command, option, index, flags};
    uint8_t reply[6];
    aErr err = capability(request, sizeof request, 6, reply);
    // Byte 5 of the reply is the module's answer, returned as an aErr.
    return err != aErrNone ? err : static_cast<aErr>(reply[5]);
}

aErr Module::getBuild(uint32_t* build) {
    if (!build) return aErrParam;
    if (!m_link) return aErrInitialization;
    if (!m_link->isConnected()) return aErrConnection;
    const uint8_t request[] = {cmdCAPABILITY, 0xFF};
    // The 0xFF sub-command is sent, and the reply is matched on both bytes. A reply of 6 bytes
    // carries the build in bytes 2–5.
    aErr err = m_link->sendPacket(m_moduleAddress, cmdCAPABILITY, 1, request + 1);
    if (err != aErrNone) return err;
    uint8_t length = 2;
    uint8_t data[aPACKET_MAX_DATA];
    err = m_link->receivePacket(m_moduleAddress, request, &length, data, sizeof data);
    if (err != aErrNone) return err;
    if (length != 6) return aErrSize;
    *build = aUEI_RetrieveInt(data + 2);
    return aErrNone;
}

aErr Module::classQuantity(uint8_t command, uint8_t* count) {
    if (!count) return aErrParam;
    *count = 0;
    const uint8_t request[] = {cmdCAPABILITY, 4, command};
    uint8_t reply[4];
    aErr err = capability(request, sizeof request, 4, reply);
    if (err == aErrNone) *count = reply[3];
    return err;
}

aErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* count) {
    if (!count) return aErrParam;
    *count = 0;
    const uint8_t request[] = {cmdCAPABILITY, 5, command, index};
    uint8_t reply[5];
    aErr err = capability(request, sizeof request, 5, reply);
    if (err == aErrNone) *count = reply[4];
    return err;
}

aErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group) {
    if (!group) return aErrParam;
    *group = 0;
    const uint8_t request[] = {cmdCAPABILITY, 6, command, index};
    uint8_t reply[5];
    aErr err = capability(request, sizeof request, 5, reply);
    if (err == aErrNone) *group = reply[4];
    return err;
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
    if (!m_link) return aErrInitialization;
    // The length is at most aPACKET_MAX_DATA−1, so the echo plus its command byte fits in one
    // reply.
    if (length > aPACKET_MAX_DATA - 1 || (length && !data)) return aErrParam;
    aErr err = m_link->sendPacket(m_moduleAddress, cmdDEBUG, length, data);
    if (err != aErrNone) return err;
    const uint8_t match = cmdDEBUG;
    uint8_t replyLength = 1;
    uint8_t reply[aPACKET_MAX_DATA];
    err = m_link->receivePacket(m_moduleAddress, &match, &replyLength, reply, sizeof reply);
    if (err != aErrNone) return err;
    // The reply must be the command byte followed by an exact echo of the data sent.
    if (replyLength != length + 1 || memcmp(reply + 1, data, length) != 0) return aErrIO;
    return aErrNone;
}

aErr Module::enablePacketLog(const char* path) {
    // With no link, this returns aErrConfiguration, unlike the connection methods, which return
    // aErrInitialization.
    return m_link ? m_link->enablePacketLog(path) : aErrConfiguration;
}

aErr Module::disablePacketLog() {
    return m_link ? m_link->disablePacketLog() : aErrConfiguration;
}

} // namespace Orvane
} // namespace Tavrin
