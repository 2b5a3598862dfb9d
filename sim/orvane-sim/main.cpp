/*
 * orvane-sim: runs a virtual fleet of Orvane modules until stopped.
 *
 *   orvane-sim --module SPEC [--module SPEC]...
 *   orvane-sim --config FILE          (one SPEC per line, "#" comments)
 *
 * SPEC is a comma-separated list of key=value:
 *   serial=HEX (required)  model=N  address=N (even, default 2)
 *   version=MAJOR.MINOR.PATCH  build=N  name=TEXT (no commas)
 *   tcp=PORT (0: any free port; the default)  or  serial (a pseudo-terminal)
 *   or  usb (a device on the virtual USB bus)  or  kernel (the raw link on a
 *   pseudo-terminal, as the node of the maker's USB kernel driver carries it)
 *   USB faces: vendor=HEX product=HEX usbserial=TEXT (the serial string as
 *   shown) outmax=N inmax=N (bulk max packet sizes, default 512)
 *   parked (USB: waits in its loader from power-up, showing DEADDEAD, as a unit
 *   an earlier update stopped in; it reboots into its own serial number)
 *   noport (USB: the host cannot tell which port it is plugged into)
 *   anonymous-loader (its loader answers the serial-number query as DEADDEAD, as a
 *   unit whose serial number is not programmed where the loader looks; it leaves its
 *   link after LOAD and comes back as DEADDEAD, on USB and TCP alike)
 *   chipid=none (the firmware and loader do not report the chip's identifier words,
 *   system option 39; by default each module reports words of its own)
 *   bind=ADDRESS (the TCP listener's address, default 127.0.0.1)
 *   refuse (a device held by another program: connections are refused)
 *   behind=HEX (sits on the I2C bus of the router with that serial number,
 *               at its module address; the router must come first)
 *   Upgrade: blocksize=N (announced by PREPARE, default 2048) uei (takes
 *   firmware as byte arrays) pooled (announces pooled packets) rebootms=N
 *   (away after REBOOT, default 1500) fault=NAME[:ARG...] (see Upgrade.h; repeatable)
 *   Streaming and storage (repeatable): stream=CMD:OPTION:INDEX:TYPE:RATE (a UEI it
 *   streams while a host enables it, RATE samples a second; TYPE 1-7, see Streamer.h)
 *   slot=STORE:SLOT:CAPACITY:TEXT  factory=INDEX:TEXT
 *
 * Parts waiting in their boot ROMs (bricked devices), SPEC as above with:
 *   lpc,serial=HEX,fp=W0:W1:W2:W3[,isp-pin] an LPC ISP ROM on a paced pseudo-terminal (isp-pin:
 *                                          its ISP pin is held, so a reset enters the ROM even
 *                                          when the flash holds valid code)
 *   imx,serial=HEX,fp=W0:W1:W2:W3[,uart]   an i.MX serial download ROM on USB HID
 *                                          (or its UART); its live loader shows as DEADDEAD
 *   model=N  rom-fault=NAME (see LpcIspRom.h, SdpRom.h; repeatable)
 *   serial= is the device's serial number; fp= its four fingerprint words (hex)
 *
 *   --discovery ADDRESS   answer TCP/IP discovery on the interface with that
 *                         IPv4 address (run it in a private network namespace)
 *   --control PATH        take commands on a Unix socket (see ControlServer.h)
 *   --usb-plain-nodes     USB device nodes as plain files: hosts then reap
 *                         in a loop (to measure what the FIFO nodes save)
 *   --run COMMAND...      run the command (it sees the virtual USB bus), then
 *                         stop and exit with its status; the last option
 * Each module's line is printed once it listens:
 *   module 0012AB3F tcp 127.0.0.1 40123
 *   module 40F5849A serial /dev/pts/7
 *   module 2181F0EE usb /dev/bus/usb/001/002
 *   lpc 1A2B3C4D serial /dev/pts/8
 *   imx 5E6F7081 usb /dev/hidraw0
 * and with USB modules, how a program reaches the bus:
 *   usb UMOCKDEV_DIR=/tmp/umockdev.X LD_PRELOAD=libumockdev-preload.so.0
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "BootRoms.h"
#include "ControlServer.h"
#include "Simulator.h"

namespace {

bool parseSpec(const std::string& text, sim::ModuleDescription& d, uint32_t& behind, std::string& error) {
    std::istringstream fields(text);
    std::string field;
    bool haveSerial = false, parked = false;
    while (std::getline(fields, field, ',')) {
        size_t equals = field.find('=');
        std::string key = field.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
        char* end = nullptr;
        if (key == "serial" && equals == std::string::npos) {
            d.transport = sim::Transport::Serial;
        } else if (key == "serial") {
            d.serial = static_cast<uint32_t>(strtoul(value.c_str(), &end, 16));
            haveSerial = !value.empty() && *end == '\0' && value.size() <= 8;
        } else if (key == "model") {
            d.model = static_cast<uint8_t>(strtoul(value.c_str(), &end, 0));
        } else if (key == "address") {
            unsigned long address = strtoul(value.c_str(), &end, 0);
            if (address == 0 || address > 254 || (address & 1)) {
                error = "address must be even, 2 to 254";
                return false;
            }
            d.address = static_cast<uint8_t>(address);
        } else if (key == "version") {
            unsigned major = 0, minor = 0, patch = 0;
            if (sscanf(value.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3) {
                error = "version is MAJOR.MINOR.PATCH";
                return false;
            }
            d.major = static_cast<uint8_t>(major);
            d.minor = static_cast<uint8_t>(minor);
            d.patch = patch;
        } else if (key == "build") {
            d.build = static_cast<uint32_t>(strtoul(value.c_str(), &end, 10));
        } else if (key == "name") {
            d.name = value;
        } else if (key == "bind") {
            d.bindAddress = value;
        } else if (key == "refuse") {
            d.refuseConnections = true;
        } else if (key == "behind") {
            behind = static_cast<uint32_t>(strtoul(value.c_str(), &end, 16));
        } else if (key == "usb" || key == "kernel") {
            d.transport = key == "usb" ? sim::Transport::Usb : sim::Transport::Kernel;
        } else if (key == "vendor") {
            d.usb.vendor = static_cast<uint16_t>(strtoul(value.c_str(), &end, 16));
        } else if (key == "product") {
            d.usb.product = static_cast<int32_t>(strtoul(value.c_str(), &end, 16) & 0xFFFF);
        } else if (key == "usbserial") {
            d.usb.serialText = value;
        } else if (key == "outmax" || key == "inmax") {
            unsigned long size = strtoul(value.c_str(), &end, 0);
            if (size == 0 || size > 1024) {
                error = key + " must be 1 to 1024";
                return false;
            }
            (key == "outmax" ? d.usb.outMaxPacket : d.usb.inMaxPacket) = static_cast<uint16_t>(size);
        } else if (key == "blocksize" || key == "rebootms") {
            unsigned long number = strtoul(value.c_str(), &end, 0);
            if (value.empty() || *end != '\0' || number > (key == "blocksize" ? 0xFFFFul : 600000ul)) {
                error = key + " is out of range";
                return false;
            }
            if (key == "blocksize")
                d.upgrade.blockSize = static_cast<uint16_t>(number);
            else
                d.upgrade.rebootMs = static_cast<int>(number);
        } else if (key == "uei") {
            d.upgrade.ueiData = true;
        } else if (key == "pooled") {
            d.upgrade.pooled = true;
        } else if (key == "fault") {
            d.faults.push_back(value);
        } else if (key == "stream") {
            unsigned command, option, index, type, rate;
            if (sscanf(value.c_str(), "%u:%u:%u:%u:%u", &command, &option, &index, &type, &rate) != 5 || type < 1 ||
                type > 7 || rate == 0 || rate > 100000) {
                error = "stream is CMD:OPTION:INDEX:TYPE:RATE (type 1-7, rate 1-100000)";
                return false;
            }
            sim::StreamSource source;
            source.command = static_cast<uint8_t>(command);
            source.option = static_cast<uint8_t>(option);
            source.index = static_cast<uint8_t>(index);
            source.type = static_cast<uint8_t>(type);
            source.perSecond = rate;
            d.streams.push_back(source);
        } else if (key == "slot") {
            unsigned store, slot, capacity;
            int used = 0;
            if (sscanf(value.c_str(), "%u:%u:%u:%n", &store, &slot, &capacity, &used) != 3 || used == 0 ||
                capacity > 0xFFFF) {
                error = "slot is STORE:SLOT:CAPACITY:TEXT";
                return false;
            }
            d.slots.push_back({static_cast<uint8_t>(store), static_cast<uint8_t>(slot), static_cast<uint16_t>(capacity),
                               value.substr(static_cast<size_t>(used))});
        } else if (key == "factory") {
            size_t colon = value.find(':');
            if (colon == std::string::npos) {
                error = "factory is INDEX:TEXT";
                return false;
            }
            d.factory.push_back(
                {static_cast<uint8_t>(strtoul(value.c_str(), nullptr, 0) & 0x0F), value.substr(colon + 1)});
        } else if (key == "tcp") {
            d.transport = sim::Transport::Tcp;
            d.tcpPort = static_cast<uint16_t>(strtoul(value.c_str(), &end, 10));
        } else if (key == "noport") {
            d.usb.portNamed = false;
        } else if (key == "anonymous-loader") {
            d.upgrade.anonymousLoader = true;
        } else if (key == "chipid") {
            if (value != "none") {
                error = "chipid takes only 'none'";
                return false;
            }
            d.chipId = false;
        } else if (key == "parked") {
            // A unit an earlier update left in its loader: it takes firmware at
            // once and shows on USB as DEADDEAD until it reboots into its own.
            d.upgrade.startsInLoader = true;
            d.usb.serialText = "DEADDEAD";
            parked = true;
        } else {
            error = "unknown field '" + key + "'";
            return false;
        }
    }
    if (!haveSerial) error = "serial=HEX is required";
    if (haveSerial && parked) {
        char text[16];
        snprintf(text, sizeof text, "%08X", d.serial);
        d.rebootAs = text;
    }
    return haveSerial;
}

bool parseRom(const std::string& text, sim::RomDescription& d, std::string& error) {
    std::istringstream fields(text);
    std::string field;
    bool haveSerial = false, haveWords = false;
    while (std::getline(fields, field, ',')) {
        size_t equals = field.find('=');
        std::string key = field.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
        char* end = nullptr;
        if (key == "lpc" || key == "imx") {
            d.imx = key == "imx";
        } else if (key == "uart") {
            d.usb = false;
        } else if (key == "isp-pin") {
            d.ispPinHeld = true;
        } else if (key == "serial") {
            d.serial = static_cast<uint32_t>(strtoul(value.c_str(), &end, 16));
            haveSerial = !value.empty() && *end == '\0' && value.size() <= 8;
        } else if (key == "fp") {
            unsigned w[4];
            haveWords = sscanf(value.c_str(), "%x:%x:%x:%x", &w[0], &w[1], &w[2], &w[3]) == 4;
            for (int i = 0; i < 4; ++i)
                d.words[i] = w[i];
        } else if (key == "model") {
            d.model = static_cast<uint8_t>(strtoul(value.c_str(), &end, 0));
        } else if (key == "rom-fault") {
            d.faults.push_back(value);
        } else {
            error = "unknown field '" + key + "'";
            return false;
        }
    }
    if (!haveSerial || !haveWords) error = "serial=HEX and fp=W0:W1:W2:W3 are required";
    return haveSerial && haveWords;
}

bool isRom(const std::string& spec) {
    return spec.compare(0, 4, "lpc,") == 0 || spec.compare(0, 4, "imx,") == 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> specs;
    std::string discovery, control;
    bool plainNodes = false;
    std::vector<char*> run;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--run" && i + 1 < argc) {
            run.assign(argv + i + 1, argv + argc);
            break;
        } else if (arg == "--usb-plain-nodes") {
            plainNodes = true;
        } else if (arg == "--control" && i + 1 < argc) {
            control = argv[++i];
        } else if (arg == "--discovery" && i + 1 < argc) {
            discovery = argv[++i];
        } else if (arg == "--module" && i + 1 < argc) {
            specs.push_back(argv[++i]);
        } else if (arg == "--config" && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            if (!in) {
                fprintf(stderr, "orvane-sim: cannot read %s\n", argv[i]);
                return 2;
            }
            for (std::string line; std::getline(in, line);) {
                line = line.substr(0, line.find('#'));
                if (line.find_first_not_of(" \t\r") != std::string::npos)
                    specs.push_back(line.substr(line.find_first_not_of(" \t"), line.find_last_not_of(" \t\r") + 1));
            }
        } else {
            fprintf(stderr, "usage: orvane-sim (--module SPEC | --config FILE)... [--discovery ADDRESS]\n"
                            "                  [--control PATH] [--usb-plain-nodes] [--run COMMAND...]\n");
            return 2;
        }
    }
    if (specs.empty()) {
        fprintf(stderr, "orvane-sim: no modules\n");
        return 2;
    }
    // The USB bus's hotplug events reach programs only from a process that runs
    // under the emulation itself: with USB modules, start again under it.
    bool usb = false;
    for (const std::string& spec : specs)
        usb = usb || (",," + spec + ",").find(",usb,") != std::string::npos ||
              (spec.compare(0, 4, "imx,") == 0 && (spec + ",").find(",uart,") == std::string::npos) ||
              spec.compare(0, 4, "imx,") == 0;
    const char* preload = getenv("LD_PRELOAD");
    if (usb && (!preload || !strstr(preload, "libumockdev-preload"))) {
        std::string value =
            std::string("libumockdev-preload.so.0") + (preload && *preload ? ":" : "") + (preload ? preload : "");
        setenv("LD_PRELOAD", value.c_str(), 1);
        const char* asan = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               (std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        execv("/proc/self/exe", argv);
        // Without the re-start the bus still works; only hotplug events are not sent.
        setenv("LD_PRELOAD", preload ? preload : "", 1);
    }
    // The stop signals and the child's end are taken by the main thread alone,
    // with sigwaitinfo: blocked here, before any thread starts, so no thread
    // takes one instead and none arrives between a check and a wait.
    sigset_t waited, original;
    sigemptyset(&waited);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &waited, &original);
    signal(SIGPIPE, SIG_IGN);

    sim::Simulator simulator;
    simulator.SetUsbPlainNodes(plainNodes);
    std::unique_ptr<sim::BootRoms> romsOwner(new sim::BootRoms(simulator));
    sim::BootRoms& roms = *romsOwner;
    for (const std::string& spec : specs) {
        if (isRom(spec)) {
            sim::RomDescription rom;
            std::string error;
            if (!parseRom(spec, rom, error)) {
                fprintf(stderr, "orvane-sim: %s: %s\n", spec.c_str(), error.c_str());
                return 2;
            }
            try {
                std::string where = roms.Add(rom);
                printf("%s %08X %s %s\n", rom.imx ? "imx" : "lpc", rom.serial, rom.imx && rom.usb ? "usb" : "serial",
                       where.c_str());
            } catch (const std::exception& e) {
                fprintf(stderr, "orvane-sim: %s\n", e.what());
                return 1;
            }
            fflush(stdout);
            continue;
        }
        sim::ModuleDescription d;
        std::string error;
        uint32_t behind = 0;
        if (!parseSpec(spec, d, behind, error)) {
            fprintf(stderr, "orvane-sim: %s: %s\n", spec.c_str(), error.c_str());
            return 2;
        }
        try {
            if (behind) {
                size_t router = simulator.Size();
                for (size_t i = 0; i < simulator.Size(); ++i)
                    if (simulator.Module(i).Description().serial == behind) router = i;
                if (router == simulator.Size()) throw std::runtime_error("no router " + spec);
                simulator.AddRouted(router, d);
                printf("module %08X behind %08X at %u\n", d.serial, behind, d.address);
                fflush(stdout);
                continue;
            }
            simulator.Add(d);
        } catch (const std::exception& e) {
            fprintf(stderr, "orvane-sim: %s\n", e.what());
            return 1;
        }
        size_t index = simulator.Size() - 1;
        if (d.transport == sim::Transport::Tcp)
            printf("module %08X tcp %s %u\n", d.serial, d.bindAddress.c_str(), simulator.TcpPort(index));
        else if (d.transport == sim::Transport::Usb)
            printf("module %08X usb\n", d.serial);
        else
            printf("module %08X %s %s\n", d.serial, d.transport == sim::Transport::Kernel ? "kernel" : "serial",
                   simulator.SerialPath(index).c_str());
        fflush(stdout);
    }
    if (!discovery.empty()) {
        try {
            simulator.EnableDiscovery(discovery);
        } catch (const std::exception& e) {
            fprintf(stderr, "orvane-sim: %s\n", e.what());
            return 1;
        }
        printf("discovery on %s\n", discovery.c_str());
        fflush(stdout);
    }
    std::unique_ptr<sim::ControlServer> controlServer;
    try {
        if (!control.empty()) controlServer.reset(new sim::ControlServer(simulator, control));
        if (controlServer) controlServer->SetBootRoms(&roms);
    } catch (const std::exception& e) {
        fprintf(stderr, "orvane-sim: %s\n", e.what());
        return 1;
    }
    std::vector<std::string> environment;
    if (simulator.Usb()) environment = simulator.Usb()->Environment();
    if (!environment.empty()) printf("usb %s %s\n", environment[0].c_str(), environment[1].c_str());
    if (!control.empty()) printf("control %s\n", control.c_str());
    fflush(stdout);

    int status = 0;
    if (!run.empty()) {
        run.push_back(nullptr);
        if (!control.empty()) environment.push_back("ORVANE_SIM_CONTROL=" + control);
        // The child's environment is made here: after a fork only async-signal-safe calls may run.
        std::vector<std::string> variables = environment;
        for (char** at = environ; *at; ++at) {
            std::string name(*at, strcspn(*at, "="));
            bool replaced = false;
            for (const std::string& ours : environment)
                replaced = replaced || ours.compare(0, name.size() + 1, name + "=") == 0;
            if (!replaced) variables.push_back(*at);
        }
        std::vector<char*> envp;
        for (std::string& variable : variables)
            envp.push_back(&variable[0]);
        envp.push_back(nullptr);
        pid_t child = fork();
        if (child == 0) {
            pthread_sigmask(SIG_SETMASK, &original, nullptr);
            execvpe(run[0], run.data(), envp.data());
            static const char message[] = "orvane-sim: cannot run the command\n";
            ssize_t ignored = write(2, message, sizeof message - 1);
            (void)ignored;
            _exit(127);
        }
        // The program ends before the devices do: the USB emulation must outlive its users.
        bool ended = child < 0;
        while (!ended) {
            int signal = sigwaitinfo(&waited, nullptr);
            if (signal == SIGTERM || signal == SIGINT)
                kill(child, SIGTERM);
            else if (signal == SIGCHLD)
                ended = waitpid(child, &status, WNOHANG) == child;
        }
        status = child < 0 ? 127 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        int signal = 0;
        while (signal != SIGTERM && signal != SIGINT)
            signal = sigwaitinfo(&waited, nullptr);
    }
    controlServer.reset();
    romsOwner.reset(); // the parts use the simulator's USB bus
    simulator.Stop();
    return status;
}
