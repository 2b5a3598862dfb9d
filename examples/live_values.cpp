/*
 * live_values: a starting point for a program that watches a module.
 *
 * Connects to one module, asks it to stream a few values of its system
 * entity, and prints each value as it arrives (on the link's callback
 * thread) for a while; then reads one of the module's store slots and one
 * of its factory records, and says how many samples came and how many the
 * link had to drop.
 *
 *   live_values --tcp ADDRESS:PORT [--seconds N] [--option N]...
 *   live_values --usb SERIAL [--seconds N] [--option N]...
 *   live_values --shared SERIAL [--seconds N] [--option N]...
 *
 * --shared reaches a module that another program serves through its network
 * broker on this host (tools/orvane-share), found by its serial number.
 *
 * Options are system entity options to stream (default 12, the input
 * voltage, and 39); the module must stream them (orvane-sim: stream=3:12:0:3:20).
 */
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"

using namespace Tavrin::Orvane;

namespace {

const uint8_t kSystem = 3;

int usage() {
    fprintf(stderr,
            "usage: live_values (--tcp ADDRESS:PORT | --usb SERIAL | --shared SERIAL) [--seconds N] [--option N]...\n");
    return 2;
}

struct Printer {
    std::mutex lock; // one line at a time
    std::atomic<uint64_t> samples{0};
};

uint8_t printSample(const aPacket* packet, void* reference) {
    Printer* printer = static_cast<Printer*>(reference);
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subIndex = 0;
    if (Link::getStreamSample(packet, &timestamp, &value, &subIndex) != aErrNone) return 0;
    ++printer->samples;
    std::lock_guard<std::mutex> hold(printer->lock);
    printf("  option %2u  value %10u  at %llu us\n", packet->data[1] & ueiOPTION_MASK, value,
           static_cast<unsigned long long>(timestamp));
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string tcp;
    uint32_t usbSerial = 0, sharedSerial = 0;
    int seconds = 3;
    std::vector<uint8_t> options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--tcp")
            tcp = argv[i + 1];
        else if (flag == "--usb")
            usbSerial = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 16));
        else if (flag == "--shared")
            sharedSerial = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 16));
        else if (flag == "--seconds")
            seconds = atoi(argv[i + 1]);
        else if (flag == "--option")
            options.push_back(static_cast<uint8_t>(strtoul(argv[i + 1], nullptr, 0)));
        else
            return usage();
    }
    if ((tcp.empty() && usbSerial == 0 && sharedSerial == 0) || seconds < 0) return usage();
    if (options.empty()) options = {12, 39};

    Module module(0, 0);
    aEtherConfig config; // a direct link (no broker, no fallback), unless the module is shared
    config.enabled = sharedSerial != 0;
    config.fallback = false;
    module.setConfig(config);
    aErr err;
    if (sharedSerial != 0) {
        err = module.discoverAndConnect(AETHER, sharedSerial);
    } else if (!tcp.empty()) {
        linkSpec spec{};
        spec.type = TCPIP;
        size_t colon = tcp.rfind(':');
        in_addr address{};
        if (colon == std::string::npos || inet_pton(AF_INET, tcp.substr(0, colon).c_str(), &address) != 1)
            return usage();
        spec.t.ip.ipAddress = address.s_addr;
        spec.t.ip.ipPort = static_cast<uint16_t>(atoi(tcp.c_str() + colon + 1));
        err = module.connectFromSpec(spec);
    } else {
        err = module.discoverAndConnect(USB, usbSerial);
    }
    if (err != aErrNone) {
        fprintf(stderr, "live_values: cannot connect: %s\n", aError_GetErrorText(err));
        return 1;
    }
    Link* link = module.getLink();
    uint8_t address = module.getModuleAddress();
    printf("Connected to the module at address %u; streaming for %d s\n", address, seconds);

    Printer printer;
    for (uint8_t option : options) {
        err = link->registerStreamCallback(address, kSystem, option, 0, true, printSample, &printer);
        if (err != aErrNone) fprintf(stderr, "live_values: option %u: %s\n", option, aError_GetErrorText(err));
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (uint8_t option : options)
        link->registerStreamCallback(address, kSystem, option, 0, false, StreamCallback(), nullptr);
    printf("%llu samples, %llu dropped by a full callback queue\n",
           static_cast<unsigned long long>(printer.samples.load()),
           static_cast<unsigned long long>(link->droppedStreamPackets()));

    uint8_t buffer[256];
    size_t length = 0;
    err = link->unloadStoreSlot(address, 0, 0, buffer, sizeof buffer, &length);
    if (err == aErrNone || err == aErrOverrun)
        printf("Store 0 slot 0: %zu bytes: %.*s\n", length, static_cast<int>(length), buffer);
    else
        printf("Store 0 slot 0: %s\n", aError_GetErrorText(err));
    err = link->getFactoryData(address, 0, buffer, sizeof buffer, &length);
    if (err == aErrNone)
        printf("Factory record 0: %zu bytes: %.*s\n", length, static_cast<int>(length), buffer);
    else
        printf("Factory record 0: %s\n", aError_GetErrorText(err));
    module.disconnect();
    return 0;
}
