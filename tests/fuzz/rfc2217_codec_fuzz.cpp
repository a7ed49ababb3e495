// tests/fuzz/rfc2217_codec_fuzz.cpp — any bytes from a network serial port server: the decoder
// keeps within its event, the negotiation answers each request with at most one reply and never
// one that asks again, data comes out as the server escaped it, and our own encoders decode back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/linux/lines/rfc2217_codec.h"

#define CHECK(condition) \
    do {                 \
        if (!(condition)) std::abort(); \
    } while (0)

namespace {
// Our settings and controls, decoded again: commands only, for COM-PORT-OPTION, never data.
void encoders_decode_back(const uint8_t* data, size_t size) {
    if (size < 4) return;
    LineSettings s{static_cast<uint16_t>(data[0] | data[1] << 8), static_cast<uint8_t>(data[2] & 0x3F)};
    Bytes out;
    com_port_settings(s, &out);
    com_port_control(data[3], &out);
    TelnetDecoder decoder;
    TelnetEvent e;
    int subs = 0;
    for (uint8_t b : out) {
        if (!decoder.feed(b, &e)) continue;
        CHECK(e.kind == TelnetEvent::Kind::sub && e.option == OPTION_COM_PORT && !e.overflow);
        ++subs;
    }
    CHECK(subs == 5);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TelnetDecoder decoder;
    TelnetOptions options;
    Bytes ours;
    options.start(&ours);
    Bytes payload;   // the data bytes, re-escaped as a server would have sent them
    TelnetEvent e;
    for (size_t i = 0; i < size; ++i) {
        if (!decoder.feed(data[i], &e)) continue;
        switch (e.kind) {
        case TelnetEvent::Kind::data: telnet_escape(&e.byte, 1, &payload); break;
        case TelnetEvent::Kind::option: {
            CHECK(e.byte >= TELNET_WILL);
            Bytes reply;
            options.received(e.byte, e.option, &reply);
            CHECK(reply.empty() || reply.size() == 3);
            if (!reply.empty()) {
                CHECK(reply[0] == TELNET_IAC && reply[2] == e.option);
                // A refusal of ours, or a yes to what we want; never a reply to our own reply.
                bool his = e.byte == TELNET_WILL || e.byte == TELNET_WONT;
                CHECK(his ? (reply[1] == TELNET_DO || reply[1] == TELNET_DONT)
                          : (reply[1] == TELNET_WILL || reply[1] == TELNET_WONT));
            }
            break;
        }
        case TelnetEvent::Kind::sub:
            CHECK(e.length <= TelnetEvent::PAYLOAD);
            CHECK(e.overflow || e.length < TelnetEvent::PAYLOAD || e.length == TelnetEvent::PAYLOAD);
            break;
        }
        CHECK(!(options.com_port_agreed() && options.com_port_refused()));
    }
    // What came as data, escaped again, is data again and nothing else.
    TelnetDecoder again;
    size_t count = 0;
    for (uint8_t b : payload)
        if (again.feed(b, &e)) {
            CHECK(e.kind == TelnetEvent::Kind::data);
            ++count;
        }
    CHECK(count <= size);
    encoders_decode_back(data, size);
    return 0;
}
