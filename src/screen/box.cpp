// src/screen/box.cpp — framed boxes stored straight into text video memory, one cell per retrace.
#include "platform/bios.h"
#include "platform/machine.h"
#include "screen/screen.h"

namespace {
// Draws framed boxes by storing character and attribute words in text video memory. draw_box
// copies its arguments into the shared box_state, finds the adapter, then sends the frame through
// cell_offset, which sets where to write, and put_cell, which stores a cell and steps to the next.
// put_cell takes segment, status port, attribute and offset from box_state, so detect_video has to
// run before the first store.
constexpr int COLUMNS = 80;
constexpr int ROWS = 25;
constexpr uint8_t MAP_END = 0;

uint8_t row_of(uint16_t packed) { return static_cast<uint8_t>(packed >> 8); }
uint8_t column_of(uint16_t packed) { return static_cast<uint8_t>(packed & 0xFF); }

// Steps through the map two bytes at a time; an attribute without a pair stops at the end key and
// gets the byte after it, so 0x1E gives 0x70 and 0x17 gives 0x07.
uint8_t mono_lookup(uint8_t attribute) {
    int i = 0;
    while (MonoAttributeMap[i] != MAP_END && MonoAttributeMap[i] != attribute) i += 2;
    return MonoAttributeMap[i + 1];
}

uint8_t cell_attribute() {
    uint8_t attribute = box_state.attribute;
    // An attribute equal to the latest lookup result passes untranslated: after 0x1E gave 0x70, a
    // request for 0x70 keeps it.
    if (box_state.video_segment == COLOUR_SEGMENT || attribute == box_state.last_translated) return attribute;
    box_state.last_translated = mono_lookup(attribute);
    return box_state.last_translated;
}

// Storing at the start of a retrace keeps a colour adapter from showing snow.
void wait_retrace() {
    // A retrace already under way is let pass, so the store gets a whole one.
    while (port_in(box_state.crt_status_port) & CRT_RETRACE) {
    }
    while (!(port_in(box_state.crt_status_port) & CRT_RETRACE)) {
    }
}

FrameCharSet frame_for(uint8_t style) {
    if (style == BOX_SINGLE) return SINGLE_FRAME;
    if (style == BOX_DOUBLE) return DOUBLE_FRAME;
    // Any other style is itself the character for sides, lines and corners.
    return FrameCharSet{style, style, style, style, style, style};
}

// No caller draws any other box; one that is flat, inverted or off the screen draws nothing
// rather than running its sides around video memory.
bool drawable(uint16_t top_left, uint16_t bottom_right) {
    // Only the far corner is held against the screen size: the near one must lie at least two
    // cells before it. The sums are in int, so 255 + 2 does not wrap.
    return row_of(bottom_right) < ROWS && column_of(bottom_right) < COLUMNS &&
           row_of(bottom_right) >= row_of(top_left) + 2 && column_of(bottom_right) >= column_of(top_left) + 2;
}

void put_line(uint8_t row, uint8_t left, uint8_t right) {
    cell_offset(row, static_cast<uint8_t>(left + 1));
    for (int column = left + 1; column < right; ++column) put_cell(box_state.frame.line);
}

void put_at(uint8_t row, uint8_t column, uint8_t character) {
    cell_offset(row, column);
    put_cell(character);
}
}  // namespace

const FrameCharSet SINGLE_FRAME = {0xBF, 0xC0, 0xDA, 0xD9, 0xB3, 0xC4};
const FrameCharSet DOUBLE_FRAME = {0xBB, 0xC8, 0xC9, 0xBC, 0xBA, 0xCD};

const uint8_t MonoAttributeMap[MONO_MAP_BYTES] = {
    0x0F, 0x0F, 0x01, 0x01, 0x1E, 0x70,
    0x71, 0x70, 0x72, 0x70, 0x73, 0x70, 0x74, 0x70, 0x75, 0x70, 0x76, 0x70,
    0x78, 0x70, 0x79, 0x70, 0x7A, 0x70, 0x7B, 0x70, 0x7C, 0x70, 0x7D, 0x70, 0x7E, 0x70, 0x7F, 0x70,
    MAP_END, 0x07,
};

BoxDrawingState box_state;

// Column 16, row 7 gives 6 * 256 + 15 = 0x060F, which unpacks to row 6, column 15.
uint16_t pack_position(int column, int row) { return static_cast<uint16_t>((row - 1) * 256 + (column - 1)); }

void detect_video() {
    box_state.crt_status_port = static_cast<uint16_t>(bios_word(BIOS_CRT_PORT) + CRT_STATUS_OFFSET);
    box_state.video_segment =
        (bios_word(BIOS_EQUIPMENT) & EQUIPMENT_VIDEO) == EQUIPMENT_MONO ? MONO_SEGMENT : COLOUR_SEGMENT;
}

void cell_offset(uint8_t row, uint8_t column) { box_state.offset = static_cast<uint16_t>((row * COLUMNS + column) * 2); }

void put_cell(uint8_t character) {
    uint8_t attribute = cell_attribute();
    // Nothing may run between seeing the retrace and the store.
    interrupts_off();
    wait_retrace();
    // Attribute 0x17 with character 0xC9 is stored as the single word 0x17C9.
    video_store(box_state.video_segment, box_state.offset, static_cast<uint16_t>(attribute << 8 | character));
    interrupts_on();
    box_state.offset = static_cast<uint16_t>(box_state.offset + 2);
}

void draw_box(uint16_t top_left, uint16_t bottom_right, uint8_t attribute, uint8_t style) {
    box_state.top_left = top_left;
    box_state.bottom_right = bottom_right;
    box_state.attribute = attribute;
    box_state.frame = frame_for(style);
    detect_video();
    // A refused box has still replaced the values in box_state.
    if (!drawable(top_left, bottom_right)) return;
    uint8_t top = row_of(top_left), left = column_of(top_left);
    uint8_t bottom = row_of(bottom_right), right = column_of(bottom_right);
    const FrameCharSet& frame = box_state.frame;
    for (uint8_t row = static_cast<uint8_t>(top + 1); row < bottom; ++row) {
        put_at(row, left, frame.side);
        put_at(row, right, frame.side);
    }
    put_line(top, left, right);
    put_line(bottom, left, right);
    put_at(top, left, frame.top_left);
    put_at(bottom, right, frame.bottom_right);
    put_at(top, right, frame.top_right);
    put_at(bottom, left, frame.bottom_left);
}
