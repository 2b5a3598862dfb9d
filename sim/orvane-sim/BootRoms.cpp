/*
 * BootRoms: the parts and how their ROMs meet the bus and the fleet.
 */
#include "BootRoms.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

const int kStartMs = 100; // from the jump until the live loader shows on USB
const char kLiveLoaderText[] = "DEADDEAD";

} // namespace

struct BootRoms::Part {
    RomDescription description;
    std::unique_ptr<LpcIspRom> lpc;
    std::unique_ptr<SdpRom> sdp;
    std::unique_ptr<PacedPty> line;  // LPC, or an i.MX UART face
    std::unique_ptr<HidrawNode> hid; // an i.MX USB face
    SimModule* loader = nullptr;     // the i.MX live loader, on the USB bus while it runs
    std::string where;
    bool left = false; // the code runs: the ROM is not listening
};

BootRoms::BootRoms(Simulator& simulator) : m_simulator(simulator) {}

BootRoms::~BootRoms() {
    m_scheduler.Stop();
    for (auto& part : m_parts)
        if (part->loader) part->loader->SetOnReset(nullptr);
}

std::string BootRoms::Add(const RomDescription& d) {
    std::unique_ptr<Part> part(new Part);
    part->description = d;
    Part* self = part.get();
    std::string error;
    if (!d.imx) {
        part->lpc.reset(new LpcIspRom(d.words));
        part->lpc->SetIspPinHeld(d.ispPinHeld);
        for (const std::string& fault : d.faults)
            if (!part->lpc->SetFault(fault, error)) throw std::runtime_error(error);
        LpcIspRom* rom = part->lpc.get();
        part->line.reset(new PacedPty(
            [rom](uint8_t byte, uint32_t rate, std::vector<uint8_t>& out) { rom->Receive(byte, rate, out); },
            [rom] { return rom->TakeBusyMs(); }));
        part->where = part->line->Path();
        m_parts.push_back(std::move(part));
        return self->where;
    }
    // The live loader: a USB module, away until the ROM jumps into it.
    ModuleDescription loader;
    loader.serial = d.serial;
    loader.model = d.model;
    loader.major = 0;
    loader.minor = 1;
    loader.name = "i.MX part";
    loader.transport = Transport::Usb;
    loader.usb.serialText = kLiveLoaderText;
    loader.upgrade.startsInLoader = true;
    loader.hasFingerprint = true;
    for (int i = 0; i < 4; ++i)
        loader.fingerprint[i] = d.words[i];
    char text[16];
    snprintf(text, sizeof text, "%08X", d.serial);
    loader.rebootAs = text;
    part->loader = &m_simulator.Add(loader);
    m_simulator.Usb()->Unplug(*part->loader);
    part->loader->SetOnReset([this, self] {
        m_scheduler.After(0, [this, self] {
            std::lock_guard<std::mutex> hold(m_lock);
            BackToRom(*self);
        });
    });

    part->sdp.reset(new SdpRom(d.usb, d.words[0], d.words[1]));
    for (const std::string& fault : d.faults)
        if (!part->sdp->SetFault(fault, error)) throw std::runtime_error(error);
    part->sdp->SetJump([this, self](uint32_t) { m_scheduler.After(kStartMs, [this, self] { Jump(*self); }); });
    SdpRom* rom = part->sdp.get();
    if (d.usb) {
        // Replies go back through the node; it exists before the first report arrives.
        part->hid.reset(new HidrawNode(*m_simulator.Usb(), 0x1FC9, 0x0130, "SE Blank RT Family",
                                       [rom, self](const std::vector<uint8_t>& report) {
                                           std::vector<std::vector<uint8_t>> replies;
                                           rom->Receive(report.data(), report.size(), replies);
                                           for (const auto& reply : replies)
                                               self->hid->Send(reply);
                                       }));
        part->hid->Plug();
        part->where = part->hid->DevNode();
    } else {
        part->line.reset(new PacedPty([rom](uint8_t byte, uint32_t, std::vector<uint8_t>& out) {
            std::vector<std::vector<uint8_t>> replies;
            rom->Receive(&byte, 1, replies);
            for (const auto& reply : replies)
                out.insert(out.end(), reply.begin(), reply.end());
        }));
        part->where = part->line->Path();
    }
    m_parts.push_back(std::move(part));
    return self->where;
}

BootRoms::Part* BootRoms::Find(uint32_t serial) const {
    for (const auto& part : m_parts)
        if (part->description.serial == serial) return part.get();
    return nullptr;
}

void BootRoms::Jump(Part& part) {
    std::lock_guard<std::mutex> hold(m_lock);
    part.left = true;
    if (part.hid) part.hid->Unplug();
    UsbBus* usb = m_simulator.Usb();
    part.loader->Upgrader().Restart();
    // Whatever the part showed before (its firmware, after a recovery), now the live loader does.
    usb->Unplug(*part.loader);
    usb->Replug(*part.loader, kLiveLoaderText);
}

void BootRoms::BackToRom(Part& part) {
    UsbBus* usb = m_simulator.Usb();
    usb->Unplug(*part.loader); // nothing when it is not on the bus
    part.sdp->Reset();
    part.left = false;
    if (part.hid) {
        part.hid->Plug();
        part.where = part.hid->DevNode();
    }
}

bool BootRoms::SetFault(uint32_t serial, const std::string& fault, std::string& error) {
    Part* part = Find(serial);
    if (!part) {
        error = "no such part";
        return false;
    }
    return part->lpc ? part->lpc->SetFault(fault, error) : part->sdp->SetFault(fault, error);
}

bool BootRoms::LpcFlash(uint32_t serial, std::vector<uint8_t>& flash) const {
    Part* part = Find(serial);
    if (!part || !part->lpc) return false;
    flash = part->lpc->Flash();
    return true;
}

std::string BootRoms::Describe(uint32_t serial) const {
    Part* part = Find(serial);
    if (!part) return "";
    std::lock_guard<std::mutex> hold(m_lock);
    bool left = part->lpc ? part->lpc->Started() : part->left;
    return std::string(part->lpc ? "lpc " : "imx ") + part->where + (left ? " running" : " rom");
}

bool BootRoms::Reset(uint32_t serial) {
    Part* part = Find(serial);
    if (!part) return false;
    if (part->lpc) {
        part->lpc->Reset();
    } else {
        std::lock_guard<std::mutex> hold(m_lock);
        BackToRom(*part); // the live loader, or the running device, leaves; the ROM is back
    }
    return true;
}

bool BootRoms::SetIspPin(uint32_t serial, bool held) {
    Part* part = Find(serial);
    if (!part || !part->lpc) return false;
    part->lpc->SetIspPinHeld(held);
    return true;
}

bool BootRoms::Vanish(uint32_t serial) {
    Part* part = Find(serial);
    if (!part || !part->line) return false;
    part->line->Vanish();
    return true;
}

} // namespace sim
