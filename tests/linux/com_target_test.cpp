// tests/linux/com_target_test.cpp — what the launcher's TARGET texts name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/com_target.h"

namespace {
// The start of the text picks the kind, and what has no known form is a device path. The address
// loses its prefix for rfc2217 and sim but keeps it for tcp and tls.
TEST(ComTarget, Texts) {
    struct Case { std::string text; bool ok; TargetKind kind; std::string address; };
    // The network forms need a host and a port from 1 to 65535, so 0 and 99999 are refused, and so
    // is a missing port. An IPv6 address stands in brackets, which keep its colons apart from the
    // one before the port; an unclosed bracket is refused.
    const std::vector<Case> cases = {
        {"/dev/ttyUSB0", true, TargetKind::device, "/dev/ttyUSB0"},
        {"rfc2217://localhost:7000", true, TargetKind::rfc2217, "localhost:7000"},
        {"rfc2217://[::1]:7000", true, TargetKind::rfc2217, "[::1]:7000"},
        {"sim", true, TargetKind::sim, ""},
        {"sim:noisy", true, TargetKind::sim, "noisy"},
        {"simulator", true, TargetKind::device, "simulator"},   // a device that happens to be named so
        {"modem", true, TargetKind::modem, ""},
        {"tcp://127.0.0.1:7000", true, TargetKind::tcp, "tcp://127.0.0.1:7000"},
        {"tls://[::1]:443", true, TargetKind::tls, "tls://[::1]:443"},
        {"tls://carrier.example:443", true, TargetKind::tls, "tls://carrier.example:443"},
        {"tls://carrier.example", false, TargetKind::tls, ""},
        {"tcp://host:0", false, TargetKind::tcp, ""},
        {"tls://[::1:443", false, TargetKind::tls, ""},
        {"rfc2217://localhost", false, TargetKind::rfc2217, ""},
        {"rfc2217://:7000", false, TargetKind::rfc2217, ""},
        {"rfc2217://host:99999", false, TargetKind::rfc2217, ""},
        {"", false, TargetKind::device, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ComTarget target;
        std::string error;
        ASSERT_EQ(parse_com_target(c.text, &target, &error), c.ok);
        // A refused text must come with a reason. The kind and address written in its case are not
        // compared.
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(target.kind, c.kind);
        EXPECT_EQ(target.address, c.address);
    }
}
}  // namespace
