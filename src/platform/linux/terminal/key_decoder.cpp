// src/platform/linux/terminal/key_decoder.cpp — escape sequences of the common terminals, UTF-8, and
// the PC's scan codes for what they name.
#include "platform/linux/terminal/key_decoder.h"

#include <algorithm>

#include "platform/linux/terminal/cp437.h"

namespace {
constexpr uint8_t ESC = 27;
constexpr uint8_t DEL = 127;
constexpr uint8_t BACKSPACE = 8;
constexpr int LONGEST_SEQUENCE = 16;   // longer than this is noise, not a key

enum Scan : uint8_t {
    F1 = 59, F2, F3, F4, F5, F6, F7, F8, F9, F10,
    HOME = 71, UP = 72, PGUP = 73, LEFT = 75, RIGHT = 77, END = 79, DOWN = 80, PGDN = 81, INS = 82, DEL_KEY = 83,
    F11 = 133, F12 = 134,
    CTRL_2 = 3,    // Ctrl-2 and Ctrl-@, which the PC gives as 0 and 3
};

int one_byte(DosKey* key, uint8_t byte) {
    key->length = 1;
    key->bytes[0] = byte;
    return 1;
}

int extended(DosKey* key, uint8_t scan, int consumed) {
    key->length = scan == 0 ? 0 : 2;
    key->bytes[0] = 0;
    key->bytes[1] = scan;
    return consumed;
}

int nothing(DosKey* key, int consumed) {
    key->length = 0;
    return consumed;
}

// The final letter of ESC [ x, ESC [ 1 ; m x or ESC O x.
uint8_t scan_for_final(uint8_t final) {
    switch (final) {
    case 'A': return UP;
    case 'B': return DOWN;
    case 'C': return RIGHT;
    case 'D': return LEFT;
    case 'H': return HOME;
    case 'F': return END;
    case 'P': return F1;
    case 'Q': return F2;
    case 'R': return F3;
    case 'S': return F4;
    default: return 0;
    }
}

// ESC [ n ~ as VT220, xterm and rxvt number their keys.
uint8_t scan_for_tilde(int n) {
    switch (n) {
    case 1: case 7: return HOME;
    case 2: return INS;
    case 3: return DEL_KEY;
    case 4: case 8: return END;
    case 5: return PGUP;
    case 6: return PGDN;
    case 11: case 12: case 13: case 14: case 15: return static_cast<uint8_t>(F1 + (n - 11));
    case 17: case 18: case 19: case 20: case 21: return static_cast<uint8_t>(F6 + (n - 17));
    case 23: return F11;
    case 24: return F12;
    default: return 0;
    }
}

// ESC [ params final; the linux console's ESC [ [ A ... ESC [ [ E for F1 to F5.
int decode_csi(const uint8_t* in, int length, bool more, DosKey* key) {
    if (length >= 3 && in[2] == '[') {
        if (length < 4) return more ? 0 : one_byte(key, ESC);
        uint8_t f = in[3];
        return f >= 'A' && f <= 'E' ? extended(key, static_cast<uint8_t>(F1 + (f - 'A')), 4) : nothing(key, 4);
    }
    int first_param = 0;   // ESC [ 1 ; 5 A (a modified key) counts as the key itself
    bool in_first = true;
    int i = 2;
    for (; i < length; ++i) {
        if (i >= LONGEST_SEQUENCE) return nothing(key, i);
        uint8_t c = in[i];
        if (c >= 0x40 && c <= 0x7E) break;
        if (c < 0x20 || c > 0x3F) return nothing(key, i);   // not a sequence after all: drop it
        if (c >= '0' && c <= '9' && in_first)
            first_param = std::min(first_param * 10 + (c - '0'), 1000);
        else
            in_first = false;
    }
    if (i == length) return more ? 0 : one_byte(key, ESC);
    uint8_t final = in[i];
    uint8_t scan = final == '~' ? scan_for_tilde(first_param) : scan_for_final(final);
    return extended(key, scan, i + 1);
}

int decode_escape(const uint8_t* in, int length, bool more, DosKey* key) {
    if (length == 1) return more ? 0 : one_byte(key, ESC);
    uint8_t c = in[1];
    if (c == '[') return decode_csi(in, length, more, key);
    if (c == 'O') {
        if (length < 3) return more ? 0 : one_byte(key, ESC);
        return extended(key, scan_for_final(in[2]), 3);
    }
    // ESC and a key in one read are two keys (a fast operator, or Alt sent as an ESC prefix):
    // the ESC must count, since it stops the transfer.
    return one_byte(key, ESC);
}

int utf8_length(uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// A typed character beyond ASCII becomes its code page 437 byte, where the PC has one.
int decode_utf8(const uint8_t* in, int length, bool more, DosKey* key) {
    int n = utf8_length(in[0]);
    if (n == 0) return nothing(key, 1);
    char32_t c = in[0] & (0x7F >> n);
    for (int i = 1; i < n; ++i) {
        if (i >= length) return more ? 0 : nothing(key, i);
        if ((in[i] & 0xC0) != 0x80) return nothing(key, i);
        c = (c << 6) | (in[i] & 0x3F);
    }
    int byte = unicode_to_cp437(c);
    return byte < 0 ? nothing(key, n) : one_byte(key, static_cast<uint8_t>(byte));
}
}  // namespace

int decode_key(const uint8_t* input, int length, bool more_may_come, DosKey* key) {
    *key = DosKey{};
    if (length <= 0) return 0;
    uint8_t b = input[0];
    if (b == ESC) return decode_escape(input, length, more_may_come, key);
    // Terminals send NUL for Ctrl-@, Ctrl-2 and Ctrl-Space alike; a lone 0 would make the next
    // key a scan code, so it is the PC's Ctrl-2.
    if (b == 0) return extended(key, CTRL_2, 1);
    if (b == DEL) return one_byte(key, BACKSPACE);   // the Backspace key sends DEL on most terminals
    if (b < 0x80) return one_byte(key, b);
    return decode_utf8(input, length, more_may_come, key);
}
