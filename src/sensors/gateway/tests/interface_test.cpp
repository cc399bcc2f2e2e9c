/*
 * Pins the text form of interface names in both directions: the builders that append a serial or
 * an address to a base name, and the predicates that sort such a text into one of three classes.
 */
#include <gtest/gtest.h>

#include <sorvik/gateway/mqtt/utils.hpp>

namespace sorvik::gateway::mqtt::utils {
namespace {

TEST(interface_texts, built) {
    EXPECT_EQ(vareknet_interface(""), "vareknet");
    EXPECT_EQ(vareknet_interface("123456"), "vareknet:123456");
    // Without a host the port is dropped as well, so 80 and 0 both give the bare name.
    EXPECT_EQ(ostrel_interface("", 80), "ostrel");
    EXPECT_EQ(ostrel_interface("", 0), "ostrel");
    EXPECT_EQ(ostrel_interface("10.0.0.5", 80), "ostrel:10.0.0.5:80");
    EXPECT_EQ(ostrel_interface("host", 10395), "ostrel:host:10395");
}

TEST(interface_texts, recognised) {
    struct row {
        const char* text;
        bool usb;
        bool vareknet;
        bool ostrel;
    };
    // Matching is exact and case-sensitive. The usb name takes no suffix, while the other two may
    // be followed by a colon and anything after it, even nothing: "vareknet:" counts, "vareknetx"
    // does not.
    const row rows[] = {
        {"usbvarek", true, false, false},
        {"usbvarek ", false, false, false},
        {"usbvarek:1", false, false, false},
        {"USBVAREK", false, false, false},
        {"vareknet", false, true, false},
        {"vareknet:", false, true, false},
        {"vareknet:123", false, true, false},
        {"vareknetx", false, false, false},
        {"vareknet ", false, false, false},
        {"Vareknet", false, false, false},
        {"ostrel", false, false, true},
        {"ostrel:", false, false, true},
        {"ostrel:1.2.3.4:80", false, false, true},
        {"ostrelx", false, false, false},
        {"ostrel ", false, false, false},
        {"OSTREL", false, false, false},
        {"", false, false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(is_usb_interface(r.text), r.usb) << r.text;
        EXPECT_EQ(is_vareknet_interface(r.text), r.vareknet) << r.text;
        EXPECT_EQ(is_ostrel_interface(r.text), r.ostrel) << r.text;
    }
}

}  // namespace
}  // namespace sorvik::gateway::mqtt::utils
