/*
 * orvane-share: serves one module to other programs and hosts through a
 * network broker, or finds the modules others serve.
 *
 *   orvane-share (--usb SERIAL | --tcp ADDRESS:PORT) [--interface ADDRESS] [--port N] [--seconds N]
 *   orvane-share --find [--interface ADDRESS]
 *
 * Serving opens the module with networking on: the link engine puts a broker
 * in front of the device and this program becomes its first client. By
 * default the broker listens on 127.0.0.1 only and answers discovery on this
 * host; --interface serves on that interface instead, to every host that
 * reaches it (this one too, through beacons on that interface, not through
 * the loopback discovery). --port binds the port asked for (default: the first
 * free one). It serves until Ctrl+C (or for --seconds).
 *
 * Finding lists every module served on this host (or, with --interface, on
 * that network) and reads a few of its values through its broker.
 */
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"
#include "aVersion.h"
#include "autoGen_SystemClass_CPP.h"
#include "discover.h"

using namespace Tavrin::Orvane;

namespace {

std::atomic<bool> s_stop{false};

void onSignal(int) {
    s_stop = true;
}

int usage() {
    fprintf(stderr, "usage: orvane-share (--usb SERIAL | --tcp ADDRESS:PORT) [--interface ADDRESS] [--port N] "
                    "[--seconds N]\n"
                    "       orvane-share --find [--interface ADDRESS]\n");
    return 2;
}

std::string dotted(uint32_t address) {
    char text[16] = "?";
    aDiscovery_ConvertIPv4Interface(address, text, sizeof text);
    return text;
}

bool parseAddress(const std::string& text, uint32_t* address) {
    in_addr in{};
    if (inet_pton(AF_INET, text.c_str(), &in) != 1) return false;
    *address = in.s_addr;
    return true;
}

bool parseNumber(const char* text, int base, unsigned long max, unsigned long* value) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || v > max) return false;
    *value = v;
    return true;
}

// What a TCP module's serial number is, asked over a short direct link: the
// broker announces it, and clients ask for modules by it.
aErr tcpSerialNumber(const linkSpec& spec, uint32_t* serial) {
    Module probe(0, 0);
    aEtherConfig direct;
    direct.enabled = false;
    direct.fallback = false;
    probe.setConfig(direct);
    aErr err = probe.connectFromSpec(spec);
    if (err != aErrNone) return err;
    SystemClass system;
    system.init(&probe, 0);
    err = system.getSerialNumber(serial);
    probe.disconnect();
    return err;
}

int serve(const linkSpec& deviceSpec, bool onInterface, uint32_t face, uint16_t port, int seconds) {
    linkSpec spec = deviceSpec;
    aErr err = aErrNone;
    if (spec.type == TCPIP) err = tcpSerialNumber(spec, &spec.serialNumber);
    if (err != aErrNone) {
        fprintf(stderr, "orvane-share: cannot reach the module: %s\n", aError_GetErrorText(err));
        return 1;
    }
    Module module(0, 0);
    aEtherConfig config;
    config.enabled = true;
    config.fallback = false;
    config.localOnly = !onInterface;
    config.assignedPort = port;
    config.networkInterface = onInterface ? face : htonl(INADDR_LOOPBACK);
    module.setConfig(config);
    err = spec.type == USB ? module.discoverAndConnect(USB, spec.serialNumber) : module.connectFromSpec(spec);
    if (err != aErrNone) {
        fprintf(stderr, "orvane-share: cannot serve the module: %s\n", aError_GetErrorText(err));
        return 1;
    }
    module.getConfig(&config);
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    system.getModel(&model);
    printf("Serving module %08X (model %u, address %u) on tcp://%s:%u (%s)\n", spec.serialNumber, model,
           module.getModuleAddress(), dotted(config.networkInterface).c_str(), config.assignedPort,
           onInterface ? "this network" : "this host only");
    printf("Press Ctrl+C to stop.\n");
    fflush(stdout);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!s_stop && (seconds == 0 || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    module.disconnect();
    printf("Stopped serving module %08X\n", spec.serialNumber);
    return 0;
}

bool collect(const linkSpec* spec, bool* found, void* reference) {
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
    *found = true;
    return true;
}

int find(uint32_t face) {
    std::vector<linkSpec> specs;
    aDiscovery_EnumerateModules(AETHER, collect, &specs, face);
    if (specs.empty()) {
        printf("No shared modules found\n");
        return 1;
    }
    for (const linkSpec& spec : specs) {
        printf("Module %08X (model %u, address %u) served on tcp://%s:%u\n", spec.serialNumber, spec.model, spec.module,
               dotted(spec.t.ip.ipAddress).c_str(), spec.t.ip.ipPort);
        Module module(static_cast<uint8_t>(spec.module), 0);
        aEtherConfig config;
        config.fallback = false;
        module.setConfig(config);
        aErr err = module.connectFromSpec(spec);
        if (err != aErrNone) {
            printf("  cannot connect: %s\n", aError_GetErrorText(err));
            continue;
        }
        SystemClass system;
        system.init(&module, 0);
        uint32_t serial = 0, version = 0, build = 0;
        uint8_t model = 0;
        aErr a = system.getSerialNumber(&serial), b = system.getModel(&model), c = system.getVersion(&version),
             d = system.getBuild(&build);
        if (a == aErrNone) printf("  serial number  %08X\n", serial);
        if (b == aErrNone) printf("  model          %u\n", model);
        if (c == aErrNone)
            printf("  firmware       %u.%u.%u\n", aVersion_ParseMajor(version), aVersion_ParseMinor(version),
                   aVersion_ParsePatch(version));
        if (d == aErrNone) printf("  build          %u\n", build);
        for (aErr r : {a, b, c, d})
            if (r != aErrNone) printf("  a value could not be read: %s\n", aError_GetErrorText(r));
        module.disconnect();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    linkSpec spec{};
    bool finding = false, onInterface = false;
    uint32_t face = 0;
    unsigned long port = 0, seconds = 0, serial = 0;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        bool hasValue = i + 1 < argc;
        if (flag == "--find") {
            finding = true;
        } else if (flag == "--usb" && hasValue) {
            if (!parseNumber(argv[++i], 16, 0xFFFFFFFFul, &serial)) return usage();
            spec.type = USB;
            spec.serialNumber = static_cast<uint32_t>(serial);
        } else if (flag == "--tcp" && hasValue) {
            std::string text = argv[++i];
            size_t colon = text.rfind(':');
            uint32_t address = 0;
            if (colon == std::string::npos || !parseAddress(text.substr(0, colon), &address) ||
                !parseNumber(text.c_str() + colon + 1, 10, 65535, &port))
                return usage();
            spec.type = TCPIP;
            spec.t.ip.ipAddress = address;
            spec.t.ip.ipPort = static_cast<uint32_t>(port);
            port = 0;
        } else if (flag == "--interface" && hasValue) {
            if (!parseAddress(argv[++i], &face)) return usage();
            onInterface = true;
        } else if (flag == "--port" && hasValue) {
            if (!parseNumber(argv[++i], 10, 65535, &port)) return usage();
        } else if (flag == "--seconds" && hasValue) {
            if (!parseNumber(argv[++i], 10, 86400, &seconds)) return usage();
        } else {
            return usage();
        }
    }
    if (finding == (spec.type != 0)) return usage();
    if (finding) return find(onInterface ? face : 0);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return serve(spec, onInterface, face, static_cast<uint16_t>(port), static_cast<int>(seconds));
}
