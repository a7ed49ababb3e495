// tests/linux/lines/rfc2217_codec_test.cpp — the telnet framing of the network serial port.
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/lines/rfc2217_codec.h"

namespace {
// Checks both directions of the telnet framing: bytes and settings encoded for the wire, and wire
// bytes decoded into events. Decoding goes one byte at a time through a fresh TelnetDecoder, which
// reports an event only when a byte completes one, so the tests can check the count and order of
// events. Expected bytes are mostly written out by hand; the settings test builds its own with
// telnet_escape, which the first test checks against literal bytes. Negotiation is tested apart,
// as a TelnetOptions object that remembers what was agreed from one step to the next.
std::vector<TelnetEvent> decode(const Bytes& in) {
    TelnetDecoder decoder;
    std::vector<TelnetEvent> events;
    TelnetEvent event;
    for (uint8_t b : in)
        if (decoder.feed(b, &event)) events.push_back(event);
    return events;
}

// Keeps the data bytes in their order and passes over negotiations and subnegotiations.
Bytes data_of(const std::vector<TelnetEvent>& events) {
    Bytes data;
    for (const TelnetEvent& e : events)
        if (e.kind == TelnetEvent::Kind::data) data.push_back(e.byte);
    return data;
}

TEST(Rfc2217Codec, IacIsDoubledAndUndoubled) {
    // Has two 0xFF in a row and one at the very end, where an escape is easily merged or lost. The
    // 0xFE beside them must go out single.
    const Bytes raw = {'A', 0xFF, 0xFF, 0, 0xFE, 0xFF};
    Bytes wire;
    telnet_escape(raw.data(), raw.size(), &wire);
    EXPECT_EQ(wire, (Bytes{'A', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFE, 0xFF, 0xFF}));
    EXPECT_EQ(data_of(decode(wire)), raw);
}

TEST(Rfc2217Codec, CommandsBetweenDataBytes) {
    // Data, a negotiation, a NOP, a modem-state notification with an escaped IAC, more data.
    const Bytes wire = {'x', TELNET_IAC, TELNET_WILL, OPTION_SGA, 'y', TELNET_IAC, 241,
                        TELNET_IAC, TELNET_SB, OPTION_COM_PORT, CPO_SERVER + CPO_NOTIFY_MODEMSTATE, 0xB0,
                        TELNET_IAC, TELNET_IAC, TELNET_IAC, TELNET_SE, 'z'};
    std::vector<TelnetEvent> events = decode(wire);
    // The five are 'x', the WILL, 'y', the subnegotiation and 'z'. The NOP (241) is swallowed
    // without an event.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(data_of(events), (Bytes{'x', 'y', 'z'}));
    EXPECT_EQ(events[1].kind, TelnetEvent::Kind::option);
    EXPECT_EQ(events[1].byte, TELNET_WILL);
    EXPECT_EQ(events[1].option, OPTION_SGA);
    const TelnetEvent& sub = events[3];
    EXPECT_EQ(sub.kind, TelnetEvent::Kind::sub);
    EXPECT_EQ(sub.option, OPTION_COM_PORT);
    // The payload starts after the option byte: the command, 0xB0, and one 0xFF for the escaped
    // pair.
    ASSERT_EQ(sub.length, 3u);
    EXPECT_EQ(sub.payload[0], CPO_SERVER + CPO_NOTIFY_MODEMSTATE);
    EXPECT_EQ(sub.payload[1], 0xB0);
    EXPECT_EQ(sub.payload[2], 0xFF);
    EXPECT_FALSE(sub.overflow);
}

TEST(Rfc2217Codec, BrokenAndOverlongSubnegotiations) {
    // A subnegotiation cut off by a negotiation: the negotiation stands, the data after it flows.
    std::vector<TelnetEvent> cut = decode({TELNET_IAC, TELNET_SB, OPTION_COM_PORT, 107, 0x80, TELNET_IAC,
                                           TELNET_DO, OPTION_BINARY, 'q'});
    // Only the DO and 'q' come out; the unfinished subnegotiation gives no event of its own.
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].kind, TelnetEvent::Kind::option);
    EXPECT_EQ(cut[0].byte, TELNET_DO);
    EXPECT_EQ(data_of(cut), Bytes{'q'});

    Bytes longer = {TELNET_IAC, TELNET_SB, OPTION_COM_PORT};
    // More bytes than PAYLOAD holds. The event comes with its length capped and overflow set, and
    // the decoder still finds the end, so 'k' is data again.
    longer.insert(longer.end(), 100, 7);
    longer.insert(longer.end(), {TELNET_IAC, TELNET_SE, 'k'});
    std::vector<TelnetEvent> over = decode(longer);
    ASSERT_EQ(over.size(), 2u);
    EXPECT_TRUE(over[0].overflow);
    EXPECT_EQ(over[0].length, TelnetEvent::PAYLOAD);
    EXPECT_EQ(data_of(over), Bytes{'k'});
}

TEST(Rfc2217Codec, SettingsAndControls) {
    struct Case {
        const char* name;
        LineSettings s;
        uint32_t baud;
        uint8_t size, parity, stop;
    };
    // The settings are a divisor of 115200 and an 8250 line-control byte. Divisor 48 gives 2400
    // baud; in 0x1E the low two bits (10) mean 7 data bits, bit 2 two stop bits, and bits 3 and 4
    // even parity. With 5 data bits, bit 2 means one and a half stop bits instead. Divisor 0
    // counts as 65536, and 115200 / 65536 is about 1.76, rounded to 2.
    const Case cases[] = {
        {"2400 7E2", {48, 0x1E}, 2400, 7, PARITY_EVEN, STOPSIZE_2},
        {"9600 8N1", {12, 0x03}, 9600, 8, PARITY_NONE, STOPSIZE_1},
        {"300 7O1", {384, 0x0A}, 300, 7, PARITY_ODD, STOPSIZE_1},
        {"mark", {12, 0x2B}, 9600, 8, PARITY_MARK, STOPSIZE_1},
        {"space", {12, 0x3B}, 9600, 8, PARITY_SPACE, STOPSIZE_1},
        {"5 data bits, one and a half stop", {12, 0x04}, 9600, 5, PARITY_NONE, STOPSIZE_1_5},
        {"divisor 0", {0, 0x03}, 2, 8, PARITY_NONE, STOPSIZE_1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        com_port_settings(c.s, &out);
        Bytes want = {TELNET_IAC, TELNET_SB, OPTION_COM_PORT, CPO_SET_BAUDRATE};
        // The rate travels as four bytes, highest first: 2400 is 00 00 09 60.
        const uint8_t speed[4] = {uint8_t(c.baud >> 24), uint8_t(c.baud >> 16), uint8_t(c.baud >> 8), uint8_t(c.baud)};
        telnet_escape(speed, 4, &want);
        want.insert(want.end(), {TELNET_IAC, TELNET_SE,
                                 TELNET_IAC, TELNET_SB, OPTION_COM_PORT, CPO_SET_DATASIZE, c.size, TELNET_IAC, TELNET_SE,
                                 TELNET_IAC, TELNET_SB, OPTION_COM_PORT, CPO_SET_PARITY, c.parity, TELNET_IAC, TELNET_SE,
                                 TELNET_IAC, TELNET_SB, OPTION_COM_PORT, CPO_SET_STOPSIZE, c.stop, TELNET_IAC, TELNET_SE});
        // Comparing the whole output fixes the order too: rate, data size, parity, stop size.
        EXPECT_EQ(out, want);
    }
    // A baud rate with an 0xFF byte in it goes out escaped: 65535 would be 00 00 FF FF.
    Bytes escaped;
    const uint8_t value[4] = {0, 0, 0xFF, 0xFF};
    com_port_command(CPO_SET_BAUDRATE, value, 4, &escaped);
    EXPECT_EQ(escaped, (Bytes{TELNET_IAC, TELNET_SB, OPTION_COM_PORT, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, TELNET_IAC, TELNET_SE}));

    Bytes dtr;
    com_port_control(CONTROL_DTR_ON, &dtr);
    EXPECT_EQ(dtr, (Bytes{TELNET_IAC, TELNET_SB, OPTION_COM_PORT, CPO_SET_CONTROL, 8, TELNET_IAC, TELNET_SE}));
}

TEST(Rfc2217Codec, ModemStateBits) {
    // The high four bits are levels: 0x80 carrier, 0x40 ring, 0x20 DSR, 0x10 CTS. So 0xB0 is
    // everything but the ring.
    EXPECT_EQ(modem_state_msr(0xB0), MSR_CTS | MSR_DSR | MSR_DCD);
    EXPECT_EQ(modem_state_msr(0x80 | 0x08), MSR_DCD);                // carrier came: its change bit is no level
    EXPECT_EQ(modem_state_msr(0x40 | 0x0B), 0);                      // ring and changes only
    EXPECT_EQ(modem_state_msr(0x30 | 0x0F), MSR_CTS | MSR_DSR);
    // 0xBB is 1011 1011: in each half, the levels above and the changes below, the ring's bit
    // (0x40 and 0x04) is left out.
    EXPECT_EQ(MODEMSTATE_WATCHED, 0xBB);
}

TEST(Rfc2217Codec, NegotiationTakesOursRefusesTheRestAndNeverLoops) {
    TelnetOptions options;
    Bytes out;
    options.start(&out);
    EXPECT_EQ(out, (Bytes{TELNET_IAC, TELNET_WILL, OPTION_BINARY, TELNET_IAC, TELNET_WILL, OPTION_SGA,
                          TELNET_IAC, TELNET_WILL, OPTION_COM_PORT, TELNET_IAC, TELNET_DO, OPTION_BINARY,
                          TELNET_IAC, TELNET_DO, OPTION_SGA}));
    // Asking is not agreement: that comes only with the server's DO in the first step below.
    EXPECT_FALSE(options.com_port_agreed());

    struct Step {
        const char* name;
        uint8_t verb, option;
        Bytes reply;
    };
    // The order matters, since all steps go to one object: a repeat gets no reply only because the
    // step before it settled that option.
    const Step steps[] = {
        {"the answer to our WILL needs none", TELNET_DO, OPTION_COM_PORT, {}},
        {"the answer to our DO needs none", TELNET_WILL, OPTION_BINARY, {}},
        {"echo is refused", TELNET_WILL, OPTION_ECHO, {TELNET_IAC, TELNET_DONT, OPTION_ECHO}},
        {"and refused again, never agreed", TELNET_DO, OPTION_ECHO, {TELNET_IAC, TELNET_WONT, OPTION_ECHO}},
        {"a server's own COM-PORT offer is taken", TELNET_WILL, OPTION_COM_PORT, {TELNET_IAC, TELNET_DO, OPTION_COM_PORT}},
        {"a repeat of what holds gets no reply", TELNET_WILL, OPTION_COM_PORT, {}},
        {"a withdrawal is acknowledged", TELNET_WONT, OPTION_BINARY, {TELNET_IAC, TELNET_DONT, OPTION_BINARY}},
        {"and only once", TELNET_WONT, OPTION_BINARY, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        Bytes reply;
        options.received(s.verb, s.option, &reply);
        EXPECT_EQ(reply, s.reply);
    }
    EXPECT_TRUE(options.com_port_agreed());
    EXPECT_FALSE(options.com_port_refused());

    TelnetOptions refused;
    Bytes ignored;
    refused.start(&ignored);
    Bytes reply;
    refused.received(TELNET_DONT, OPTION_COM_PORT, &reply);
    // A DONT that answers our own WILL is final and gets no WONT back; replying to answers is how
    // two ends fall into a loop.
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(refused.com_port_refused());
}
}  // namespace
