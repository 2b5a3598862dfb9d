/*
 * DirectLink: a Module connected straight to a simulated module over TCP on
 * loopback (no broker, no fallback), for tests of the object interface.
 */
#ifndef TESTS_DIRECTLINK_H
#define TESTS_DIRECTLINK_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include "Module.h"

inline aErr ConnectDirect(Tavrin::Orvane::Module& module, uint32_t serial, uint16_t port) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = serial;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = port;
    Tavrin::Orvane::aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    return module.connectFromSpec(spec);
}

#endif
