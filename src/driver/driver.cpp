// src/driver/driver.cpp — one transmission: start-up, configuration, claims, line, dial,
// transfer, hang-up, closing; each phase at most once, in this order.
#include "driver/driver.h"

#include "claims/claims.h"
#include "config/config.h"
#include "deverr/deverr.h"
#include "platform/machine.h"
#include "protocol/protocol.h"
#include "screen/screen.h"
#include "serial/serial.h"

// Phases return nothing to run_transmission; they report through these flags, which decide whether
// the next phase runs.
TransmissionState transmission;

namespace {
constexpr int8_t STRAY_AFTER_CONNECT = 10;

void start_up() {
    console_pause_ms(1);   // the pause's first use, at start-up
    // Installed before read_config makes the first file call, so a disk error there already
    // reaches the popup.
    install_critical_error_handler(device_error_handler);
    console_window(MAIN_LEFT, MAIN_TOP, MAIN_RIGHT, MAIN_BOTTOM);
    console_text_colour(TEXT_COLOUR);
    console_background(BACKGROUND_COLOUR);
    cursor_off();
    transmission.transferred_flag = 0;
    transmission.connected_flag = 0;
    transmission.abort_flag = 0;
    transmission.end_of_data_flag = 0;
    transmission.error_flag = 0;
    // Both counts start one below zero; run_transmission calls count_nak and count_ack once before
    // any line work.
    transmission.nak_count = -1;
    transmission.ack_count = -1;
    draw_main_screen();
    // Written directly: show_status would raise error_flag for the blank message.
    console_goto(STATUS_COLUMN, STATUS_ROW_1);
    console_write(StatusMessage[MSG_BLANK]);
    console_goto(STATUS_COLUMN, STATUS_ROW_2);
    console_write(StatusMessage[MSG_BLANK]);
    console_goto(MARKER_COLUMN, MARKER_WAIT_ROW);
    const char marker[] = {static_cast<char>(SEND_WAIT_MARKER), '\0'};
    console_write(marker);
}

void report_error() {
    show_status2(MSG_PRESS_ANY_KEY);
    alarm();
    console_wait_key();
}

void connected() {
    // An ESC here (-2) skips the transfer but not the hang-up.
    if (check_abort_key() != -2) {
        drain_input(STRAY_AFTER_CONNECT);
        transfer_file();
    }
    hang_up();
    // Shown after hang_up, whose own status messages would otherwise cover it.
    if (transmission.transferred_flag) {
        show_status(MSG_FILE_TRANSFERRED);
        show_status2(MSG_PRESS_ANY_KEY);
        console_wait_key();
    }
}

void line_and_transfer() {
    uart_init(comm_config.baud_divisor, comm_config.lcr_parity, comm_config.lcr_stop_bits,
              comm_config.lcr_word_length);
    modem_init();
    dial();
    if (transmission.connected_flag) connected();
}
}  // namespace

int run_transmission() {
    start_up();
    read_config();
    // The claims path comes from comm_config, so a refused configuration must stop here: message
    // 5, being below 8, has raised error_flag through show_status.
    if (!transmission.error_flag) open_claims();
    count_nak();
    count_ack();
    if (transmission.error_flag)
        report_error();
    else
        line_and_transfer();
    cursor_on();
    return restore_main_screen();
}
