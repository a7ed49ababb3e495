// src/platform/linux/terminal/cp437.h — the PC's character set as the terminal shows it.
#pragma once
#include <cstdint>
#include <string>

// The Unicode character a code page 437 byte shows in text mode; 0x00 and 0xFF are blanks.
char32_t cp437_to_unicode(uint8_t byte);

// The byte's glyph as UTF-8, or as the nearest ASCII for a terminal that has no UTF-8.
void append_cp437(std::string* out, uint8_t byte, bool utf8);

// The code page 437 byte that shows a typed Unicode character, or -1 where none does.
int unicode_to_cp437(char32_t character);
