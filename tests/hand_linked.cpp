// A program built the way a user outside this project's CMake would build
// it: compiled and linked by hand against the installed headers and the
// static archives (tests/hand_link_test.sh does it). It serves a module
// with networking on, then a second connection reaches it through the
// broker, and reads its serial number both ways.
//   hand_linked TCP_PORT SERIAL
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "Module.h"
#include "aNetwork.h"
#include "autoGen_SystemClass_CPP.h"

using namespace Tavrin::Orvane;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    aNetwork_Enable(); // what Link.h asks of a program linked by hand
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = static_cast<uint32_t>(strtoul(argv[2], nullptr, 16));
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = static_cast<uint32_t>(atoi(argv[1]));
    Module served(0, 0), client(0, 0);
    aErr err = served.connectFromSpec(spec); // networking is on by default: a broker serves it
    if (err != aErrNone) {
        fprintf(stderr, "hand_linked: cannot serve the module: %s\n", aError_GetErrorText(err));
        return 1;
    }
    aEtherConfig config;
    config.fallback = false;
    client.setConfig(config);
    err = client.discoverAndConnect(AETHER, spec.serialNumber);
    if (err != aErrNone) {
        fprintf(stderr, "hand_linked: cannot reach the broker: %s\n", aError_GetErrorText(err));
        return 1;
    }
    SystemClass mine, theirs;
    mine.init(&served, 0);
    theirs.init(&client, 0);
    uint32_t a = 0, b = 0;
    if (mine.getSerialNumber(&a) != aErrNone || theirs.getSerialNumber(&b) != aErrNone || a != b ||
        a != spec.serialNumber) {
        fprintf(stderr, "hand_linked: the serial numbers do not agree (%08X, %08X)\n", a, b);
        return 1;
    }
    printf("served and reached through the broker: %08X\n", a);
    client.disconnect();
    served.disconnect();
    return 0;
}
