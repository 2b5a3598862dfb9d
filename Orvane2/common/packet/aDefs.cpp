/*
 * aDefs: link specifier records and the model-code table.
 */
#include "aDefs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct Model {
    uint8_t code;
    const char* name;
};

// The update check compares these as a prefix with the 16-byte model field of an
// image, so each is at most 16 characters and none is a prefix of another.
const Model kModels[aMODEL_COUNT] = {
    {4, "HubLite2x4"},    {5, "HubPro3c"},   {13, "SwitchPro3p"}, {14, "ControlM1"}, {15, "RouterR1"},
    {16, "SwitchLite2p"}, {17, "HubRack8"},  {18, "ControlM2"},   {19, "PowerPDU4"}, {20, "GpioX32"},
    {21, "RelayR8"},      {22, "AnalogA16"}, {23, "ServoS8"},     {24, "HubMax7c"},  {25, "SwitchMax4p"},
    {26, "TempT12"},      {27, "BridgeB2"},
};

} // namespace

linkSpec* aLinkSpec_Create(linkType type) {
    linkSpec* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
    if (spec) spec->type = type;
    return spec;
}

linkSpec* aLinkSpec_Copy(linkSpec spec) {
    linkSpec* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
    if (copy) memcpy(copy, &spec, sizeof spec);
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
    if (spec == NULL || *spec == NULL) return aErrParam;
    free(*spec);
    *spec = NULL;
    return aErrNone;
}

void aLinkSpec_USBPlace(const linkSpec* spec, char* text, size_t size) {
    if (text == NULL || size == 0) return;
    text[0] = '\0';
    if (spec == NULL || spec->type != USB || spec->t.usb.bus == 0 || spec->t.usb.depth == 0 ||
        spec->t.usb.depth > sizeof spec->t.usb.ports)
        return;
    size_t used = static_cast<size_t>(snprintf(text, size, "%u-", spec->t.usb.bus));
    for (uint8_t i = 0; i < spec->t.usb.depth && used < size; ++i)
        used += static_cast<size_t>(snprintf(text + used, size - used, i ? ".%u" : "%u", spec->t.usb.ports[i]));
}

void aLinkSpec_USBDevice(const linkSpec* spec, char* text, size_t size) {
    aLinkSpec_USBPlace(spec, text, size);
    if (text == NULL || size == 0 || text[0] || spec == NULL || spec->type != USB) return;
    if (spec->t.usb.bus != 0 && spec->t.usb.address != 0)
        snprintf(text, size, "%u@%u", spec->t.usb.bus, spec->t.usb.address);
}

bool aLinkSpec_SetUSBPlace(linkSpec* spec, const char* text) {
    if (spec == NULL || text == NULL) return false;
    uint8_t bus = 0, depth = 0, ports[sizeof spec->t.usb.ports] = {0};
    char* end = NULL;
    unsigned long number = strtoul(text, &end, 10);
    if (end == text || *end != '-' || number == 0 || number > 255) return false;
    bus = static_cast<uint8_t>(number);
    const char* at = end + 1;
    while (true) {
        number = strtoul(at, &end, 10);
        if (end == at || number == 0 || number > 255 || depth == sizeof ports) return false;
        ports[depth++] = static_cast<uint8_t>(number);
        if (*end == '\0') break;
        if (*end != '.') return false;
        at = end + 1;
    }
    spec->t.usb.bus = bus;
    spec->t.usb.depth = depth;
    memcpy(spec->t.usb.ports, ports, sizeof ports);
    return true;
}

const char* aDefs_GetModelName(uint32_t model) {
    for (const Model& entry : kModels)
        if (entry.code == model) return entry.name;
    return "Unknown";
}

const uint8_t* aDefs_GetModelCodes(void) {
    static const uint8_t kCodes[aMODEL_COUNT] = {4, 5, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
    return kCodes;
}
