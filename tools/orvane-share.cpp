/*
 * orvane-share: serves one module to other programs and hosts through a
 * network broker, or finds the modules others serve.
 *
 *   orvane-share (--usb SERIAL | --tcp ADDRESS:PORT) [--interface ADDRESS] [--port N] [--seconds N]
 *                [--keys DIR] [--plain]
 *   orvane-share --find [--interface ADDRESS] [--keys DIR] [--plain]
 *   orvane-share --show-keys [--keys DIR]
 *   orvane-share (--allow-reader KEY | --allow-trusted KEY) [--name NAME] [--keys DIR]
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
 *
 * Brokers and clients speak CURVE. The key home (--keys, else $ORVANE2_KEYS,
 * else ~/.config/orvane2) holds this user's broker and client certificates
 * (made on first use), the allow-list of clients the broker admits, and the
 * broker keys pinned per module (known_brokers). --show-keys prints the
 * public keys to give to others; --allow-reader and --allow-trusted admit a
 * client (its public key, or a file holding its public certificate): readers
 * may read and stream values, trusted clients may also set values, write
 * store slots and factory data, update the firmware and reset the module.
 * This user's own client is admitted as trusted. --plain serves without
 * CURVE, as old clients expect: anyone who reaches the port may do anything.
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
#include "aNetworkKeys.h"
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
                    "[--seconds N] [--keys DIR] [--plain]\n"
                    "       orvane-share --find [--interface ADDRESS] [--keys DIR] [--plain]\n"
                    "       orvane-share --show-keys [--keys DIR]\n"
                    "       orvane-share (--allow-reader KEY | --allow-trusted KEY) [--name NAME] [--keys DIR]\n");
    return 2;
}

// Networking settings every connect of this program takes.
struct Security {
    std::string keyHome;
    bool plain = false;
    void apply(aEtherConfig& config) const {
        config.keyHome = keyHome;
        config.plain = plain;
    }
};

int showKeys() {
    std::string home, reason;
    if (!aNetworkKeys_Home(&home, &reason)) {
        fprintf(stderr, "orvane-share: %s\n", reason.c_str());
        return 1;
    }
    printf("Key home: %s\n", home.c_str());
    for (const char* name : {"broker", "client"}) {
        zcert_t* cert = aNetworkKeys_Certificate(name, &reason);
        if (!cert) {
            fprintf(stderr, "orvane-share: %s\n", reason.c_str());
            return 1;
        }
        printf("%s public key: %s\n", strcmp(name, "broker") == 0 ? "Broker" : "Client", zcert_public_txt(cert));
        zcert_destroy(&cert);
    }
    return 0;
}

int allow(const std::string& key, bool trusted, const std::string& name) {
    std::string text = key, reason;
    if (text.size() != 40) {
        // A file holding the client's public certificate.
        zcert_t* cert = zcert_load(key.c_str());
        if (!cert) {
            fprintf(stderr, "orvane-share: %s is neither a public key nor a certificate file\n", key.c_str());
            return 2;
        }
        text = zcert_public_txt(cert);
        zcert_destroy(&cert);
    }
    if (!aNetworkKeys_AllowClient(text.c_str(), trusted, name.c_str(), &reason)) {
        fprintf(stderr, "orvane-share: cannot admit the client: %s\n", reason.c_str());
        return 1;
    }
    printf("Admitted client %s as %s\n", text.c_str(), trusted ? "trusted" : "reader");
    return 0;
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

int serve(const linkSpec& deviceSpec, bool onInterface, uint32_t face, uint16_t port, int seconds,
          const Security& security) {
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
    security.apply(config);
    if (security.plain)
        fprintf(stderr, "orvane-share: WARNING: plain mode: no CURVE; anyone who reaches the port may read, set, "
                        "update and reset the module\n");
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
    printf("Serving module %08X (model %u, address %u) on tcp://%s:%u (%s, %s)\n", spec.serialNumber, model,
           module.getModuleAddress(), dotted(config.networkInterface).c_str(), config.assignedPort,
           onInterface ? "this network" : "this host only", security.plain ? "plain" : "CURVE");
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

int find(uint32_t face, const Security& security) {
    std::vector<linkSpec> specs;
    aEtherConfig settings;
    security.apply(settings);
    aLink_ConfigureNetwork(settings.keyHome.c_str(), settings.plain); // discovery judges the brokers' keys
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
        security.apply(config);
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
    Security security;
    std::string allowKey, clientName;
    bool finding = false, onInterface = false, showing = false, trusted = false;
    uint32_t face = 0;
    unsigned long port = 0, seconds = 0, serial = 0;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        bool hasValue = i + 1 < argc;
        if (flag == "--find") {
            finding = true;
        } else if (flag == "--show-keys") {
            showing = true;
        } else if ((flag == "--allow-reader" || flag == "--allow-trusted") && hasValue && allowKey.empty()) {
            allowKey = argv[++i];
            trusted = flag == "--allow-trusted";
        } else if (flag == "--name" && hasValue) {
            clientName = argv[++i];
        } else if (flag == "--keys" && hasValue) {
            security.keyHome = argv[++i];
        } else if (flag == "--plain") {
            security.plain = true;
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
    int modes = int(finding) + int(spec.type != 0) + int(showing) + int(!allowKey.empty());
    if (modes != 1) return usage();
    aNetworkKeys_SetHome(security.keyHome.c_str());
    if (showing) return showKeys();
    if (!allowKey.empty()) return allow(allowKey, trusted, clientName);
    if (finding) return find(onInterface ? face : 0, security);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return serve(spec, onInterface, face, static_cast<uint16_t>(port), static_cast<int>(seconds), security);
}
