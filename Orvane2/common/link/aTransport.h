/*
 * aTransport: the table of transports a link can run over. Each entry says
 * how a link of its type is named in the link table, how its stream is made
 * (on create and again on reset), and whether a new link synchronises. Link
 * creation, aLink_Reset and the object layer's connect all choose a transport
 * here and nowhere else. For the engine and for libraries that add a
 * transport (the network layer); not for users of links.
 */
#ifndef ORVANE2_ATRANSPORT_H
#define ORVANE2_ATRANSPORT_H

#include <stdint.h>

#include <string>

#include "aDefs.h"
#include "aError.h"
#include "aStream.h"

/* What names a link of a transport and is enough to make its stream again. */
struct aTransportIdents {
    uint32_t ident0 = 0;   // serial number
    uint32_t ident1 = 0;   // IPv4 address (TCP/IP), baud code (serial)
    uint32_t ident2 = 0;   // port (TCP/IP)
    std::string portName;  // serial port path, always terminated; USB: the device's place ("" any)
    uint32_t ident3 = 0;   // an aEther client: the serial number its broker must serve (0: any)
    std::string brokerKey; // an aEther client: the broker's CURVE public key (32 bytes; "" unknown)
};

struct aTransportOps {
    linkType type;    // the link type served
    const char* name; // for diagnostics
    bool synchronise; // a new link runs the synchronisation step
    bool shareServed; // an existing entry is shared even when a broker serves it
    /* The identifiers of a specifier's link; aErrParam when the specifier cannot name one. */
    aErr (*identify)(const linkSpec* spec, aTransportIdents* idents);
    /* Makes the stream from the identifiers. */
    aErr (*makeStream)(const aTransportIdents* idents, aStream** stream);
};

/* A serial link's identifiers from a port path of any length; aErrParam for a
 * baud rate not in the table (the identifiers still name the link to share). */
aErr aTransport_IdentifySerial(uint32_t serialNumber, const char* portName, uint32_t baudRate,
                               aTransportIdents* idents);

/* The entry for a link type, or null when no transport serves it. The aEther
 * types are all found as AETHER. */
const aTransportOps* aTransport_Find(linkType type);
/* Adds a transport from a library above the engine (the ops live for the
 * program; a type the table already serves stays the table's); false when full. */
bool aTransport_Register(const aTransportOps* ops);

#endif
