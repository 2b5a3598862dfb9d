/*
 * aDefs: how a device is reached (linkSpec, linkType) and the model table.
 *
 * linkSpec is sent whole inside network discovery beacons, so its 128-byte
 * layout is fixed: little-endian 32-bit fields, then a 104-byte transport part.
 */
#ifndef ORVANE2_ADEFS_H
#define ORVANE2_ADEFS_H

#include <stddef.h>
#include <stdint.h>

#include "aError.h"

typedef enum linkType : uint32_t {
    INVALID = 0,
    USB = 1,
    TCPIP = 2,
    SERIAL = 3,
    AETHER = 4, /* a link through another process's broker, any device transport */
    AETHER_USB = 5,
    AETHER_TCPIP = 6,
    AETHER_SERIAL = 7,
} linkType;

#define aLINKTYPE_IS_AETHER(t) ((t) >= AETHER && (t) <= AETHER_SERIAL)
#define aLINKSPEC_PORTNAME_SIZE 100

typedef struct linkSpec {
    uint32_t type;               /* linkType */
    uint32_t serialNumber;       /* device serial number */
    uint32_t module;             /* module address of the device */
    uint32_t router;             /* module address of the module that routes for it */
    uint32_t routerSerialNumber; /* serial number of that router */
    uint32_t model;              /* model code */
    union {
        struct {
            uint32_t usbId;   /* discovery fills it with the serial number */
            uint8_t bus;      /* USB bus number (discovery fills it; 0: unknown) */
            uint8_t depth;    /* how many of ports[] name its port chain (0: unknown) */
            uint8_t ports[7]; /* port numbers from the root hub down, as the host numbers them */
            uint8_t address;  /* its address on the bus in this enumeration (0: unknown); names the
                                 device only until it re-enumerates */
        } usb;
        struct {
            uint32_t ipAddress; /* IPv4 address, bytes in network order */
            uint32_t ipPort;
            uint8_t brokerKey[32]; /* a broker's CURVE public key; all zero: none (plain, or not a broker) */
        } ip;
        struct {
            uint32_t baudRate;
            char portName[aLINKSPEC_PORTNAME_SIZE]; /* NUL-terminated device path */
        } serial;
        uint8_t raw[104];
    } t;
} linkSpec;

static_assert(sizeof(linkSpec) == 128, "linkSpec is exactly 128 bytes on the wire");
static_assert(offsetof(linkSpec, type) == 0, "linkSpec.type");
static_assert(offsetof(linkSpec, serialNumber) == 4, "linkSpec.serialNumber");
static_assert(offsetof(linkSpec, module) == 8, "linkSpec.module");
static_assert(offsetof(linkSpec, router) == 12, "linkSpec.router");
static_assert(offsetof(linkSpec, routerSerialNumber) == 16, "linkSpec.routerSerialNumber");
static_assert(offsetof(linkSpec, model) == 20, "linkSpec.model");
static_assert(offsetof(linkSpec, t.usb.usbId) == 24, "linkSpec.usbId");
static_assert(offsetof(linkSpec, t.usb.bus) == 28, "linkSpec.usb.bus");
static_assert(offsetof(linkSpec, t.ip.ipAddress) == 24, "linkSpec.ipAddress");
static_assert(offsetof(linkSpec, t.ip.ipPort) == 28, "linkSpec.ipPort");
static_assert(offsetof(linkSpec, t.ip.brokerKey) == 32, "linkSpec.brokerKey");
static_assert(offsetof(linkSpec, t.serial.baudRate) == 24, "linkSpec.baudRate");
static_assert(offsetof(linkSpec, t.serial.portName) == 28, "linkSpec.portName");

/* New zero-filled record of the given type; NULL when memory is exhausted. */
linkSpec* aLinkSpec_Create(linkType type);
linkSpec* aLinkSpec_Copy(linkSpec spec);
aErr aLinkSpec_Destroy(linkSpec** spec);

/* Where a USB device sits: "BUS-P1.P2..." as the host names it (its bus and port
 * chain, which stay when the device re-enumerates under another serial number);
 * "" when the specifier does not say. */
#define aLINKSPEC_PLACE_SIZE 32
void aLinkSpec_USBPlace(const linkSpec* spec, char* text, size_t size);
/* The one USB device a link opens: its place when the host names one, else
 * "BUS@ADDRESS" of this enumeration (two units showing one serial string on
 * unnamed ports are two devices all the same); "" when the specifier says neither. */
void aLinkSpec_USBDevice(const linkSpec* spec, char* text, size_t size);
/* Fills the USB place of a specifier from the text aLinkSpec_USBPlace makes; false for malformed text. */
bool aLinkSpec_SetUSBPlace(linkSpec* spec, const char* text);

/* Model codes a module reports; each known one has a product name. */
#define aMODEL_COUNT 17
/* Product name of a model code, "Unknown" for codes outside the table. */
const char* aDefs_GetModelName(uint32_t model);
/* The known model codes, in table order (for tools and tests). */
const uint8_t* aDefs_GetModelCodes(void);

#endif
