// src/platform/linux/terminal/cell_style.cpp — attribute bytes to colours, for colour and mono adapters.
#include "platform/linux/terminal/cell_style.h"

namespace {
constexpr uint8_t ATTR_BRIGHT = 0x08;
constexpr uint8_t ATTR_BLINK = 0x80;
constexpr int MONO_UNDERLINE_FOREGROUND = 1;
constexpr int MONO_REVERSE_BACKGROUND = 7;
constexpr int BRIGHT = 8;

// Bright is a colour number 8 higher where the terminal has 16 colours or more, bold where it has
// fewer. 0x1E gives foreground 11 on background 4 with 16 colours, foreground 3 and bold with 8.
CellStyle colour_style(uint8_t attribute, int colours) {
    CellStyle s;
    s.foreground = bios_to_ansi_colour(attribute & 0x07);
    s.background = bios_to_ansi_colour((attribute >> 4) & 0x07);
    s.blink = (attribute & ATTR_BLINK) != 0;
    if (attribute & ATTR_BRIGHT) {
        if (colours >= 16)
            s.foreground += BRIGHT;
        else
            s.bold = true;
    }
    return s;
}

// The monochrome adapter knows no colours, only these renditions of its one colour.
CellStyle mono_style(uint8_t attribute) {
    CellStyle s;
    s.foreground = s.background = DEFAULT_COLOUR;
    int foreground = attribute & 0x07;
    int background = (attribute >> 4) & 0x07;
    s.bold = (attribute & ATTR_BRIGHT) != 0;
    s.blink = (attribute & ATTR_BLINK) != 0;
    // This test comes first, or 0x70 would match the next one and vanish. 0x00 and 0x08 become
    // invisible, 0x01 and 0x09 underlined, and 0x07 stays plain.
    if (background == MONO_REVERSE_BACKGROUND && foreground == 0) {
        s.reverse = true;
    } else if (foreground == 0) {
        s.invisible = true;
        s.bold = false;
    } else if (foreground == MONO_UNDERLINE_FOREGROUND) {
        s.underline = true;
    }
    return s;
}
}  // namespace

// Swaps bits 0 and 2 and keeps bit 1: blue 1 becomes 4, cyan 3 becomes 6, and magenta 5 stays 5.
// Higher bits are dropped.
int bios_to_ansi_colour(int bios) { return ((bios & 1) << 2) | (bios & 2) | ((bios & 4) >> 2); }

CellStyle style_for(uint8_t attribute, bool monochrome, int colours) {
    return monochrome ? mono_style(attribute) : colour_style(attribute, colours);
}

void append_sgr(std::string* out, const CellStyle& style) {
    *out += "\x1b[0";
    if (style.bold) *out += ";1";
    if (style.underline) *out += ";4";
    if (style.blink) *out += ";5";
    if (style.reverse) *out += ";7";
    if (style.invisible) *out += ";8";
    int fg = style.foreground;
    // Foreground 11 appends ;93 and foreground 3 appends ;33. DEFAULT_COLOUR adds nothing, as the
    // leading 0 has already reset the colours.
    if (fg != DEFAULT_COLOUR) {
        *out += fg >= BRIGHT ? ";9" : ";3";
        *out += static_cast<char>('0' + fg % BRIGHT);
    }
    if (style.background != DEFAULT_COLOUR) {
        *out += ";4";
        *out += static_cast<char>('0' + style.background);
    }
    *out += 'm';
}

std::string sgr_for(const CellStyle& style) {
    std::string sgr;
    append_sgr(&sgr, style);
    return sgr;
}
