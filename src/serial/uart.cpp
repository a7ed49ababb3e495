// src/serial/uart.cpp — the serial port, polled, and every wait counted in clock ticks.
//
// A tick is one observed change of the BIOS tick word. Readings are only compared, never
// subtracted, so the midnight reset counts as one tick like any other change.
#include "config/config.h"
#include "driver/driver.h"
#include "platform/i8250.h"
#include "platform/machine.h"
#include "serial/serial.h"

namespace {
constexpr uint16_t BREAK_TICKS = 36;
constexpr uint16_t DRAIN_TICKS = 2;
// A modem set to raise DSR only with the carrier raises it only then: longer than a whole dial.
constexpr uint16_t HANDSHAKE_TICKS = 546;

uint8_t reg_in(uint16_t offset) { return port_in(static_cast<uint16_t>(comm_config.uart_base + offset)); }
void reg_out(uint16_t offset, uint8_t value) { port_out(static_cast<uint16_t>(comm_config.uart_base + offset), value); }
uint8_t low_byte(uint16_t value) { return static_cast<uint8_t>(value & 0xFF); }

void transmit(uint8_t byte) {
    while (!(reg_in(UART_LSR) & LSR_THRE)) {}
    reg_out(UART_THR, byte);
}

// Waits, up to the ticks left, for an MSR bit; false when they ran out.
bool wait_modem_status(uint8_t bit, uint16_t* ticks_left) {
    uint16_t seen = bios_tick_word();
    while (*ticks_left > 0) {
        if (reg_in(UART_MSR) & bit) return true;
        uint16_t now = bios_tick_word();
        if (now != seen) {
            seen = now;
            --*ticks_left;
        }
    }
    return false;
}
}  // namespace

void wait_ticks(uint16_t count) {
    while (count > 0) {
        uint16_t seen = bios_tick_word();
        while (bios_tick_word() == seen) {}
        --count;
    }
}

void uart_init(uint16_t divisor, uint16_t parity, uint16_t stop_bits, uint16_t word_length) {
    reg_out(UART_LCR, LCR_DLAB);   // every other bit 0: this also ends any break
    reg_out(UART_DLL, low_byte(divisor));
    reg_out(UART_DLM, static_cast<uint8_t>(divisor >> 8));
    reg_out(UART_LCR, static_cast<uint8_t>(low_byte(word_length) | low_byte(stop_bits) | low_byte(parity)));
    reg_out(UART_IER, 0);
}

void send_byte(uint8_t byte) { transmit(byte); }

void send_bytes(uint16_t count, const uint8_t* bytes) {
    while (count-- > 0) transmit(*bytes++);
}

int16_t dial_send(uint16_t count, const uint8_t* bytes) {
    reg_out(UART_MCR, reg_in(UART_MCR) | MCR_DTR);
    send_bytes(count, bytes);
    uint16_t ticks_left = HANDSHAKE_TICKS;
    if (!wait_modem_status(MSR_DSR, &ticks_left)) return -1;
    reg_out(UART_MCR, reg_in(UART_MCR) | MCR_RTS);
    if (!wait_modem_status(MSR_CTS, &ticks_left)) return -1;
    return 0;
}

uint8_t poll_byte() {
    if (reg_in(UART_LSR) & LSR_DR) return reg_in(UART_RBR);
    return NO_BYTE;
}

uint8_t receive_byte(uint16_t ticks) {
    uint16_t seen = bios_tick_word();
    while (ticks > 0) {
        if (reg_in(UART_LSR) & LSR_DR) return reg_in(UART_RBR);
        uint16_t now = bios_tick_word();
        if (now != seen) {
            seen = now;
            --ticks;
        }
        if (check_abort_key() == -2) return 0;
    }
    return poll_byte();
}

void drain_input(int8_t count) {
    while (count > 0) {
        if (receive_byte(DRAIN_TICKS) == NO_BYTE) return;
        --count;
    }
}

uint8_t wait_carrier(uint16_t ticks) { return wait_modem_status(MSR_DCD, &ticks) ? CARRIER : NO_BYTE; }

void drop_dtr() { reg_out(UART_MCR, reg_in(UART_MCR) & static_cast<uint8_t>(~MCR_DTR)); }

void send_break() {
    reg_out(UART_LCR, reg_in(UART_LCR) | LCR_BREAK);
    wait_ticks(BREAK_TICKS);
    reg_out(UART_LCR, reg_in(UART_LCR) & static_cast<uint8_t>(~LCR_BREAK));
}
