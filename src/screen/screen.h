// src/screen/screen.h — the console facility every text goes through, the frames drawn straight
// into video memory, and the main window over the caller's screen.
#pragma once
#include <cstdint>

// Console facility: a text window on the 80 x 25 screen; positions 1-based.
void    console_window(int left, int top, int right, int bottom);
void    console_text_colour(uint8_t colour);
void    console_background(uint8_t colour);
void    console_clear();
void    console_goto(int column, int row);       // window-relative; outside the window: ignored
void    console_write(const char* text);
void    console_write_number(const char* format, int value);   // "%05d" or "%03d"
void    console_save(int left, int top, int right, int bottom, uint8_t* buffer);
int     console_restore(int left, int top, int right, int bottom, const uint8_t* buffer);   // 1
uint8_t console_wait_key();              // one byte, no echo; an extended key gives 0, then its code
void    console_pause_ms(uint16_t ms);
uint8_t console_attribute();

// Framed boxes: absolute 0-based positions packed as row * 256 + column.
constexpr uint8_t BOX_SINGLE = 's';
constexpr uint8_t BOX_DOUBLE = 'd';
struct FrameCharSet { uint8_t top_right, bottom_left, top_left, bottom_right, side, line; };
extern const FrameCharSet SINGLE_FRAME;
extern const FrameCharSet DOUBLE_FRAME;
// (colour, monochrome) pairs, then the end key 0 and the default.
constexpr int MONO_MAP_BYTES = 36;
extern const uint8_t MonoAttributeMap[MONO_MAP_BYTES];
struct BoxDrawingState {
    uint16_t video_segment;
    uint16_t crt_status_port;
    FrameCharSet frame;
    uint16_t top_left, bottom_right;
    uint8_t attribute;
    uint8_t last_translated;   // the latest map lookup's result; it outlives the box
    uint16_t offset;           // where put_cell writes next
};
extern BoxDrawingState box_state;
void draw_box(uint16_t top_left, uint16_t bottom_right, uint8_t attribute, uint8_t style);
void detect_video();
void put_cell(uint8_t character);
void cell_offset(uint8_t row, uint8_t column);
uint16_t pack_position(int column, int row);     // 1-based screen position to a packed one

// The main window.
constexpr int MAIN_LEFT = 16;
constexpr int MAIN_TOP = 7;
constexpr int MAIN_RIGHT = 66;
constexpr int MAIN_BOTTOM = 19;
constexpr uint8_t TEXT_COLOUR = 15;
constexpr uint8_t BACKGROUND_COLOUR = 1;
void draw_main_screen();
int  restore_main_screen();              // puts the caller's screen back: 1
void cursor_off();
void cursor_on();
