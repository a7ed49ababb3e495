// src/platform/machine.h — the PC as the program sees it: ports, BIOS words, video memory,
// speaker, DOS console and files. Every call forwards to the machine installed by the launcher
// or the test.
#pragma once
#include <cstdint>

class Pc;
void machine_install(Pc* pc);   // nullptr uninstalls

uint8_t  port_in(uint16_t port);
void     port_out(uint16_t port, uint8_t value);

uint16_t bios_tick_word();                 // 0040:006C, low word of the count since midnight
uint16_t bios_word(uint16_t offset);       // the word at 0040:offset

void     video_store(uint16_t segment, uint16_t offset, uint16_t cell);   // cell: attribute << 8 | character
uint16_t video_load(uint16_t segment, uint16_t offset);

void     interrupts_off();
void     interrupts_on();

void     speaker_tone(uint16_t hz);
void     speaker_off();

uint16_t cursor_shape_get();               // INT 10h fn 03h, page 0
void     cursor_shape_set(uint16_t shape); // INT 10h fn 01h
void     cursor_position_set(uint8_t column, uint8_t row);   // INT 10h fn 02h, 0-based

int16_t  dos_console_poll();               // INT 21h fn 06h DL=FFh: a byte, or -1 when none is ready
uint8_t  dos_console_wait();               // INT 21h fn 07h: waits, no echo, no break check

int16_t  dos_open(const char* name);       // read only, untranslated: a handle, or -1
int16_t  dos_read(int16_t handle, uint8_t* buffer, uint16_t count);   // bytes read, or -1
void     dos_close(int16_t handle);
int32_t  dos_file_size(int16_t handle);    // INT 21h fn 42h to the end and back: the size, or -1

// INT 24h: DOS calls it from inside a failing file call; the answer is 0 ignore, 1 retry, 2 abort.
using CriticalErrorHandler = uint8_t (*)(uint16_t error_word, uint16_t device_word);
constexpr uint8_t CRITICAL_IGNORE = 0;
constexpr uint8_t CRITICAL_RETRY  = 1;
constexpr uint8_t CRITICAL_ABORT  = 2;
void     install_critical_error_handler(CriticalErrorHandler handler);

void     pause_ms(uint16_t ms);
