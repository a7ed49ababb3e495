// src/platform/bios.h — the BIOS data area and text video of the PC, as its technical reference
// gives them: what the program reads and what every machine must present alike.
#pragma once
#include <cstdint>

constexpr uint16_t BIOS_EQUIPMENT = 0x10;      // 0040:0010, the equipment word
constexpr uint16_t BIOS_CRT_PORT = 0x63;       // 0040:0063, the CRT controller's port
constexpr uint16_t BIOS_TICKS = 0x6C;          // 0040:006C, the count since midnight

constexpr uint16_t EQUIPMENT_VIDEO = 0x0030;   // bits 4 and 5: the initial video mode
constexpr uint16_t EQUIPMENT_MONO = 0x0030;    // both set: 80 x 25 monochrome
constexpr uint16_t EQUIPMENT_COLOUR = 0x0020;  // 80 x 25 colour

constexpr uint16_t COLOUR_SEGMENT = 0xB800;
constexpr uint16_t MONO_SEGMENT = 0xB000;
constexpr uint16_t COLOUR_CRT_PORT = 0x3D4;
constexpr uint16_t MONO_CRT_PORT = 0x3B4;
constexpr uint16_t CRT_STATUS_OFFSET = 6;      // the status register, from the CRT port
constexpr uint8_t CRT_RETRACE = 0x01;          // set while the adapter retraces

constexpr uint16_t CURSOR_HIDDEN = 0x2000;     // in the cursor shape word: bit 5 of the start line
