// tests/host/frame_reader_test.cpp — the caller's bytes cut into frames as the program sends them.
#include <gtest/gtest.h>

#include <string>

#include "host/call/frame_reader.h"
#include "host/host_frames.h"

namespace {
// What the reader makes of a stream: "good" for a frame to store, "NAK(why)", "end", "too long".
std::string events_of(const std::string& stream, size_t preamble_limit = 4096) {
    FrameReader reader(preamble_limit);
    std::string out;
    // Bytes go in singly, so each event is seen at the byte that causes it.
    for (char c : stream) {
        FrameEvent e = reader.take(static_cast<uint8_t>(c));
        // Bytes inside a frame and ignored bytes both give none, so an empty result means that the
        // stream brought no frame, end or limit.
        if (e == FrameEvent::none) continue;
        if (!out.empty()) out += ' ';
        if (e == FrameEvent::good) out += "good";
        if (e == FrameEvent::bad) out += std::string("NAK(") + bad_frame_name(reader.bad()) + ")";
        if (e == FrameEvent::ended) out += "end";
        if (e == FrameEvent::too_long) out += "too long";
    }
    return out;
}

// Changes the LRC alone; length and CR stay right, so a NAK can only come from the LRC.
std::string with_lrc(std::string frame, uint8_t lrc) {
    frame[FRAME_LRC_AT] = static_cast<char>(lrc);
    return frame;
}

TEST(FrameReader, CutsTheStreamAsTheProgramSendsIt) {
    const std::string a = frame_of("CLAIM 1"), b = frame_of("CLAIM 2");
    std::string eight_bit = frame_of("caf\xE9");   // bit 7 is carried and does not count in the LRC
    // The EOT stands after the first byte of the frame, where it must count as data; the LRC is
    // worked out over it as well.
    std::string data_eot = frame_of(std::string("an EOT \x04 inside"));
    struct Case { const char* name; std::string stream; const char* events; };
    // The long frame is 2 + 112 bytes: the first 112 end on the last data byte, not a CR, and the
    // LRC and CR left over make a two-byte short frame. In the doubled CR case the first opens the
    // stream and the second is a whole frame of one byte, hence the NAK before the good one.
    const Case cases[] = {
        {"frames after the lone CR", "\r" + a + b, "good good"},
        {"the first CR is the lone CR", "CONNECT 9600\r" + a, "good"},
        {"bytes before any CR are ignored", "\x01\x02\xFF garbage" + std::string("\r") + a, "good"},
        {"no lone CR, no frame", a.substr(0, FRAME_BYTES - 1), ""},
        {"the frame's own CR opens nothing twice", "\r\r" + a, "NAK(short frame) good"},
        {"a short frame, then a good one", "\r" + std::string("short\r") + a, "NAK(short frame) good"},
        {"a frame one byte short", "\r" + a.substr(1), "NAK(short frame)"},
        {"a long frame: cut at 112, the rest at its CR", "\r" + std::string("xx") + a,
         "NAK(no CR at byte 112) NAK(short frame)"},
        {"a frame whose CR was corrupted", "\r" + a.substr(0, FRAME_BYTES - 1) + "X", "NAK(no CR at byte 112)"},
        {"a wrong LRC", "\r" + with_lrc(a, static_cast<uint8_t>(a[FRAME_LRC_AT] + 1)), "NAK(wrong LRC)"},
        {"a data byte with bit 7", "\r" + eight_bit, "good"},
        {"EOT between frames ends the call", "\r" + a + "\x04", "good end"},
        {"bytes after EOT are ignored", "\r" + a + "\x04" + b + "\x04", "good end"},
        {"EOT at the start of a frame is the end, even before any", "\r\x04" + a, "end"},
        {"EOT inside a frame is data", "\r" + data_eot, "good"},
        {"EOT before the lone CR is ignored", "\x04\r" + a, "good"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(events_of(c.stream), c.events);
    }
}

TEST(FrameReader, BytesBeforeTheLoneCrAreBounded) {
    // The limit is inclusive and the lone CR is not counted: 64 bytes and then the CR still open
    // the stream.
    EXPECT_EQ(events_of(std::string(64, 'x') + "\r" + frame_of("ok"), 64), "good");
    // The 65th byte gives the event, and after it the CR and the good frame bring nothing more.
    EXPECT_EQ(events_of(std::string(65, 'x') + "\r" + frame_of("ok"), 64), "too long");
}
}  // namespace
