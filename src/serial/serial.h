// src/serial/serial.h — the serial port, polled: registers in, bytes out, waits in clock ticks;
// and the Hayes modem dialogue over it.
#pragma once
#include <cstdint>

constexpr uint8_t NO_BYTE = 0xFF;        // what a time-out and a received 0xFF both look like
constexpr uint8_t CARRIER = 0;

void    wait_ticks(uint16_t count);
void    uart_init(uint16_t divisor, uint16_t parity, uint16_t stop_bits, uint16_t word_length);
void    send_byte(uint8_t byte);
void    send_bytes(uint16_t count, const uint8_t* bytes);
int16_t dial_send(uint16_t count, const uint8_t* bytes);   // 0, or -1 when DSR or CTS never came
uint8_t poll_byte();
uint8_t receive_byte(uint16_t ticks);    // the byte, NO_BYTE on time-out, 0 after an ESC abort
void    drain_input(int8_t count);
uint8_t wait_carrier(uint16_t ticks);    // CARRIER, or NO_BYTE on time-out
void    drop_dtr();
void    send_break();

void    modem_init();
void    dial();
void    hang_up();
