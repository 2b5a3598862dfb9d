/*
 * aTransport: USB, TCP/IP and packetized serial links; a network layer adds
 * links to a broker (the aEther types) through aTransport_Register.
 */
#include "aTransport.h"

#include <string.h>

#include "aStreamSerial.h"
#include "aStreamUSB.h"
#include "aStreamsocket.h"

#include <atomic>

namespace {

aErr identifyUSB(const linkSpec* spec, aTransportIdents* idents) {
    idents->ident0 = spec->serialNumber;
    char place[aLINKSPEC_PLACE_SIZE];
    aLinkSpec_USBDevice(spec, place, sizeof place);
    idents->portName = place; // where the device is plugged in (or its address now), when the specifier says
    return aErrNone;
}

aErr makeUSB(const aTransportIdents* idents, aStream** stream) {
    return aStream_CreateUSBAt(idents->ident0, idents->portName.c_str(), stream);
}

aErr identifyTCPIP(const linkSpec* spec, aTransportIdents* idents) {
    idents->ident0 = spec->serialNumber;
    idents->ident1 = spec->t.ip.ipAddress;
    idents->ident2 = spec->t.ip.ipPort;
    return aErrNone;
}

aErr makeTCPIP(const aTransportIdents* idents, aStream** stream) {
    return aStream_CreateSocket(idents->ident1, static_cast<uint16_t>(idents->ident2), stream);
}

aErr identifySerial(const linkSpec* spec, aTransportIdents* idents) {
    // The specifier's port field carries no guaranteed terminator.
    std::string port(spec->t.serial.portName, strnlen(spec->t.serial.portName, aLINKSPEC_PORTNAME_SIZE));
    return aTransport_IdentifySerial(spec->serialNumber, port.c_str(), spec->t.serial.baudRate, idents);
}

aErr makeSerial(const aTransportIdents* idents, aStream** stream) {
    return aStream_CreateSerial_Packetized(idents->portName.c_str(), idents->ident1, 0, 0, 0, stream);
}

const aTransportOps kTransports[] = {
    {USB, "USB", true, false, identifyUSB, makeUSB},
    {TCPIP, "TCPIP", false, false, identifyTCPIP, makeTCPIP},
    {SERIAL, "SERIAL", false, true, identifySerial, makeSerial},
};

// Transports registered by libraries above the engine (the network layer's client stream).
const size_t kRegistered = 4;
std::atomic<const aTransportOps*> s_registered[kRegistered];

} // namespace

aErr aTransport_IdentifySerial(uint32_t serialNumber, const char* portName, uint32_t baudRate,
                               aTransportIdents* idents) {
    idents->ident0 = serialNumber;
    idents->portName = portName ? portName : "";
    int code = aStream_SerialBaudCode(baudRate);
    idents->ident1 = code < 0 ? 0 : static_cast<uint32_t>(code);
    return code < 0 || portName == nullptr ? aErrParam : aErrNone;
}

const aTransportOps* aTransport_Find(linkType type) {
    if (aLINKTYPE_IS_AETHER(type)) type = AETHER; // every broker is reached the same way
    for (const aTransportOps& ops : kTransports)
        if (ops.type == type) return &ops;
    for (const auto& slot : s_registered) {
        const aTransportOps* ops = slot.load();
        if (ops && ops->type == type) return ops;
    }
    return nullptr;
}

bool aTransport_Register(const aTransportOps* ops) {
    if (!ops) return false;
    for (auto& slot : s_registered) {
        const aTransportOps* none = nullptr;
        if (slot.load() == ops || slot.compare_exchange_strong(none, ops)) return true;
    }
    return false;
}
