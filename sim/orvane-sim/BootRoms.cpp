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

// The serial download ROM's reports: 1 (command, 16 bytes) and 2 (data, up to
// 1024 bytes) out; 3 (security mode, 4 bytes) and 4 (status or data, 64 bytes) in.
const std::vector<uint8_t> kSdpReportDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                                   0x26, 0xFF, 0x00, 0x75, 0x08,                   // vendor page, bytes
                                                   0x85, 0x01, 0x95, 0x10, 0x09, 0x01, 0x91, 0x02, // 1: 16 out
                                                   0x85, 0x02, 0x96, 0x00, 0x04, 0x09, 0x01, 0x91, 0x02, // 2: 1024 out
                                                   0x85, 0x03, 0x95, 0x04, 0x09, 0x01, 0x81, 0x02,       // 3: 4 in
                                                   0x85, 0x04, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02,       // 4: 64 in
                                                   0xC0};

} // namespace

struct BootRoms::Part {
    RomDescription description;
    std::unique_ptr<LpcIspRom> lpc;
    std::unique_ptr<SdpRom> sdp;
    std::unique_ptr<PacedPty> line;  // LPC, or an i.MX UART face
    std::unique_ptr<HidrawNode> hid; // an i.MX USB face: its hidraw node, while the kernel's driver holds it
    HidFunction usb;                 // an i.MX USB face: the USB device itself
    SimModule* loader = nullptr;     // the i.MX live loader, on the USB bus while it runs
    std::string where;
    bool left = false; // the code runs: the ROM is not listening
};

BootRoms::BootRoms(Simulator& simulator) : m_simulator(simulator) {}

BootRoms::~BootRoms() {
    m_scheduler.Stop();
    for (auto& part : m_parts) {
        if (part->loader) part->loader->SetOnReset(nullptr);
        if (part->hid) {
            part->hid->Unplug(); // the node before the device it hangs below
            m_simulator.Usb()->UnplugHid(part->usb);
        }
    }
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
        // A USB device with a HID interface; the kernel's driver shows it as a hidraw
        // node until a libusb host detaches it. Replies go back the way the report came.
        UsbBus* bus = m_simulator.Usb();
        auto receive = [this, rom, self, bus](const std::vector<uint8_t>& report) {
            std::vector<std::vector<uint8_t>> replies;
            rom->Receive(report.data(), report.size(), replies);
            for (const auto& reply : replies) {
                if (bus->HidDriverBound(self->usb))
                    self->hid->Send(reply);
                else
                    bus->SendReport(self->usb, reply);
            }
        };
        part->usb.vendor = 0x1FC9;
        part->usb.product = 0x0130;
        part->usb.manufacturer = "NXP SemiConductor Inc";
        part->usb.productName = "SE Blank RT Family";
        part->usb.reportDescriptor = kSdpReportDescriptor;
        part->usb.onReport = receive;
        part->usb.onUnbind = [this, self] { m_scheduler.After(0, [self] { self->hid->Unplug(); }); };
        part->hid.reset(new HidrawNode(*bus, 0x1FC9, 0x0130, part->usb.productName, kSdpReportDescriptor, receive));
        PlugUsbFace(*part);
        part->where = part->hid->DevNode();
    } else {
        part->line.reset(new PacedPty(
            [rom](uint8_t byte, uint32_t rate, std::vector<uint8_t>& out) { rom->ReceiveByte(byte, rate, out); }));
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
    if (part.hid) {
        part.hid->Unplug();
        m_simulator.Usb()->UnplugHid(part.usb);
    }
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
        part.hid->Unplug();
        m_simulator.Usb()->UnplugHid(part.usb);
        PlugUsbFace(part);
        part.where = part.hid->DevNode();
    }
}

void BootRoms::PlugUsbFace(Part& part) {
    UsbBus* bus = m_simulator.Usb();
    bus->PlugHid(part.usb);
    part.hid->Plug(bus->HidInterfacePath(part.usb));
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

bool BootRoms::ImxRam(uint32_t serial, uint32_t address, uint32_t count, std::vector<uint8_t>& ram) const {
    Part* part = Find(serial);
    return part && part->sdp && part->sdp->ReadRam(address, count, ram);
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
