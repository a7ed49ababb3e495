// src/platform/linux/terminal/cell_style.h — a video attribute byte as terminal colours and renditions.
#pragma once
#include <cstdint>
#include <string>

// Colours are in the terminal's (ANSI) order: 0 black, 1 red, 2 green, 3 yellow, 4 blue,
// 5 magenta, 6 cyan, 7 white; 8-15 their bright forms; DEFAULT_COLOUR the terminal's own.
constexpr int DEFAULT_COLOUR = -1;

struct CellStyle {
    int foreground = 7;
    int background = 0;
    bool bold = false;        // a bright foreground on a terminal of 8 colours, or mono intense
    bool blink = false;       // attribute bit 7: the adapter's default, blinking, not a bright background
    bool underline = false;
    bool reverse = false;
    bool invisible = false;   // mono: a cell with foreground and background both off
    bool operator==(const CellStyle& o) const {
        return foreground == o.foreground && background == o.background && bold == o.bold && blink == o.blink &&
               underline == o.underline && reverse == o.reverse && invisible == o.invisible;
    }
};

// The BIOS orders colour bits blue, green, red; terminals order them red, green, blue.
int bios_to_ansi_colour(int bios);

// `colours` is what the terminal reports (8, 16, 256...). Monochrome attributes give normal,
// intense, underline, reverse and invisible over the terminal's default colours.
CellStyle style_for(uint8_t attribute, bool monochrome, int colours);

// The SGR sequence that sets the style from any previous one; appended without allocating
// where `out` has the room.
void append_sgr(std::string* out, const CellStyle& style);
std::string sgr_for(const CellStyle& style);
