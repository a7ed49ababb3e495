// src/serial/modem.cpp — the Hayes dialogue: set-up, dial, hang-up. Nothing the modem says is
// read; the outcome of each step is judged by DCD alone.
#include <cstring>

#include "config/config.h"
#include "driver/driver.h"
#include "platform/i8250.h"
#include "platform/machine.h"
#include "screen/screen.h"
#include "serial/serial.h"

namespace {
constexpr uint8_t EOT = 4;
constexpr uint8_t ESCAPE_PLUS = '+';
constexpr uint16_t SETUP_TICKS = 9;
constexpr uint16_t CARRIER_TICKS = 468;   // a little longer than the S7=25 the set-up gives the modem
constexpr uint16_t BEFORE_DTR_DROP_TICKS = 18;
constexpr uint16_t AFTER_DTR_DROP_TICKS = 6;
constexpr uint16_t ESCAPE_GUARD_TICKS = 18;
constexpr uint16_t HANG_UP_TICKS = 144;
constexpr int DIAL_BUFFER = 31;           // "ATDT", the number, CR, NUL

const char RESET[] = "Z\r";               // no "AT" in front: the modem has always taken it so
const char SETUP[] = "ATE0Q1X0S7=25\r";
const char DIAL_PREFIX[] = "ATDT";
const char HANG_UP[] = "ATH0\r";
static_assert(sizeof(DIAL_PREFIX) - 1 + PHONE_NUMBER_MAX + 2 == DIAL_BUFFER, "the dial buffer holds the longest number");

void send_text(const char* text) {
    send_bytes(static_cast<uint16_t>(std::strlen(text)), reinterpret_cast<const uint8_t*>(text));
}

bool carrier_present() { return (port_in(static_cast<uint16_t>(comm_config.uart_base + UART_MSR)) & MSR_DCD) != 0; }

void report_failure(uint8_t message) {
    show_status(message);
    show_status2(MSG_PRESS_ANY_KEY);
    alarm();
    console_wait_key();
}

// "ATDT", at most PHONE_NUMBER_MAX characters of the number unchanged, CR: its length.
uint16_t build_dial_command(char (&command)[DIAL_BUFFER]) {
    size_t at = 0;
    for (const char* c = DIAL_PREFIX; *c != '\0'; ++c) command[at++] = *c;
    for (size_t i = 0; i < PHONE_NUMBER_MAX && comm_config.phone_number[i] != '\0'; ++i)
        command[at++] = comm_config.phone_number[i];
    command[at++] = '\r';
    command[at] = '\0';
    return static_cast<uint16_t>(at);
}
}  // namespace

void modem_init() {
    send_text(RESET);
    wait_ticks(SETUP_TICKS);
    send_text(SETUP);
    wait_ticks(SETUP_TICKS);
}

void dial() {
    char command[DIAL_BUFFER];
    uint16_t length = build_dial_command(command);
    show_status(MSG_DIALING);
    if (dial_send(length, reinterpret_cast<const uint8_t*>(command)) != 0) {
        // The modem's state is unknown: a call must not come up after the program has given up.
        drop_dtr();
        report_failure(MSG_NO_RESPONSE);
        return;
    }
    if (wait_carrier(CARRIER_TICKS) != CARRIER) {
        report_failure(MSG_NO_RESPONSE);
        return;
    }
    show_status(MSG_CONNECTED);
    transmission.connected_flag = 1;
}

void hang_up() {
    show_status(MSG_DISCONNECTING);
    show_status2(MSG_BLANK);
    send_byte(EOT);
    wait_ticks(BEFORE_DTR_DROP_TICKS);
    drop_dtr();   // a modem that follows DTR ends the call here
    wait_ticks(AFTER_DTR_DROP_TICKS);
    if (carrier_present()) {
        wait_ticks(ESCAPE_GUARD_TICKS);
        send_byte(ESCAPE_PLUS);
        send_byte(ESCAPE_PLUS);
        send_byte(ESCAPE_PLUS);
        send_break();
        send_text(HANG_UP);
    }
    wait_ticks(HANG_UP_TICKS);
    if (carrier_present()) report_failure(MSG_MANUAL_DISCONNECT);
}
