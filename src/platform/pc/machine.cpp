// src/platform/pc/machine.cpp — the seam: each call goes to the installed machine.
#include "platform/machine.h"

#include <cassert>

#include "platform/pc/pc.h"

namespace {
// Held but not owned: nothing here deletes it, so the machine must outlive every call made through
// it.
Pc* installed = nullptr;

// The assert vanishes when NDEBUG is defined, so machine_install must come before any call below.
Pc& pc() {
    assert(installed != nullptr && "no machine installed");
    return *installed;
}
}  // namespace

// Replaces the earlier machine without telling it; nullptr makes pc() assert again.
void machine_install(Pc* machine) { installed = machine; }

uint8_t  port_in(uint16_t port) { return pc().port_in(port); }
void     port_out(uint16_t port, uint8_t value) { pc().port_out(port, value); }
// This counts as a poll: seeing the same tick again may let Pc skip time forward.
uint16_t bios_tick_word() { return pc().tick_word(); }
uint16_t bios_word(uint16_t offset) { return pc().bios_word(offset); }
void     video_store(uint16_t segment, uint16_t offset, uint16_t cell) { pc().video_store(segment, offset, cell); }
uint16_t video_load(uint16_t segment, uint16_t offset) { return pc().video_load(segment, offset); }
void     interrupts_off() { pc().interrupts_off(); }
void     interrupts_on() { pc().interrupts_on(); }
void     speaker_tone(uint16_t hz) { pc().speaker(hz); }
// Zero hertz is silence to Pc::tone, so off takes the same path as a tone.
void     speaker_off() { pc().speaker(0); }
// Read straight from the video model; the setters go through Pc, which also calls
// screen_changed().
uint16_t cursor_shape_get() { return pc().video.cursor_shape(); }
void     cursor_shape_set(uint16_t shape) { pc().cursor_shape_set(shape); }
void     cursor_position_set(uint8_t column, uint8_t row) { pc().cursor_position_set(column, row); }
int16_t  dos_console_poll() { return pc().console_poll(); }
uint8_t  dos_console_wait() { return pc().console_wait(); }
int16_t  dos_open(const char* name) { return pc().dos.open(name); }
int16_t  dos_read(int16_t handle, uint8_t* buffer, uint16_t count) { return pc().dos.read(handle, buffer, count); }
void     dos_close(int16_t handle) { pc().dos.close(handle); }
int32_t  dos_file_size(int16_t handle) { return pc().dos.size(handle); }
void     install_critical_error_handler(CriticalErrorHandler handler) { pc().dos.install_handler(handler); }
void     pause_ms(uint16_t ms) { pc().pause_ms(ms); }
