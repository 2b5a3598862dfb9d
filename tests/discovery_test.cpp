// Discovery's portable helpers: the reply datagram, address text, and the
// link types that are not discovered. Needs no network of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "discover.h"
#include "discoveryReply.h"

namespace {

// Counts each reported link in the int that reference points to and marks it as found.
bool countAll(const linkSpec*, bool* found, void* reference) {
    ++*static_cast<int*>(reference);
    *found = true;
    return true;
}

} // namespace

TEST(Discovery, ReplyAddressTextAndOtherTypes) {
    uint8_t reply[16] = {0, 6, 0x10, 0x27, 0x3F, 0xAB, 0x12, 0x00, 0, 0, 0, 0, 4};
    linkSpec spec;
    // The test expects this reply to yield serial 0x0012AB3F, module 6, port 10000 and model 4,
    // typed as TCPIP.
    ASSERT_TRUE(aDiscovery_ParseReply(reply, 16, htonl(0xC6336401), &spec));
    EXPECT_EQ(spec.type, static_cast<uint32_t>(TCPIP));
    EXPECT_EQ(spec.serialNumber, 0x0012AB3Fu);
    EXPECT_EQ(spec.module, 6u);
    EXPECT_EQ(spec.t.ip.ipPort, 10000u);
    EXPECT_EQ(spec.model, 4u);
    EXPECT_FALSE(aDiscovery_ParseReply(reply, 15, 0, &spec));
    int count = 0;
    // SERIAL links are not discovered: the count is 0 and the callback never runs.
    EXPECT_EQ(aDiscovery_EnumerateModules(SERIAL, countAll, &count, aDISCOVERY_LOOPBACK), 0);
    EXPECT_EQ(count, 0);
    char text[16] = "untouched";
    // A 15-byte buffer is refused and left untouched, although 12 characters plus a terminator
    // would fit. A 16-byte buffer is accepted, and the return value is the text length.
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(htonl(0xC6336401), text, 15), 0u);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(htonl(0xC6336401), text, sizeof text), 12u);
    EXPECT_STREQ(text, "198.51.100.1");
}
