// src/protocol/protocol.cpp — the claims file to the carrier's host: one 112-byte frame a line,
// stop and wait for ACK or NAK, resent within fixed limits per record.
#include "protocol/protocol.h"

#include "claims/claims.h"
#include "config/config.h"
#include "driver/driver.h"
#include "screen/screen.h"
#include "serial/serial.h"

namespace {
constexpr uint16_t ANSWER_TICKS_FIRST = 270;
constexpr uint16_t ANSWER_TICKS_RESEND = 90;
constexpr int8_t STRAY_AFTER_FRAME = 5;
constexpr int16_t NAK_LIMIT = 10;
constexpr int16_t INVALID_LIMIT = 10;
constexpr int16_t TICKS_PER_DELAY_SECOND = 18;
constexpr uint16_t AFTER_LONE_CR_TICKS = 72;

void put_at(int column, int row, char character) {
    const char text[] = {character, '\0'};
    console_goto(column, row);
    console_write(text);
}

// The frame goes out whole, marker at Send while it does; then the stray bytes are drained.
// false when the operator aborted right after the frame.
bool send_and_drain() {
    show_marker(MARKER_SEND_ROW);
    send_frame();
    show_marker(MARKER_WAIT_ROW);
    if (check_abort_key() == -2) return false;
    drain_input(STRAY_AFTER_FRAME);
    return true;
}

int16_t failed(uint8_t message) {
    show_status(message);
    show_status2(MSG_PRESS_ANY_KEY);
    return -1;
}

// The answer to a sending, or the record's result when there is none to judge.
bool await_answer(uint16_t ticks, uint8_t* answer, int16_t* result) {
    *answer = receive_byte(ticks);
    if (*answer == NO_BYTE) {
        *result = failed(MSG_NO_RESPONSE);
        return false;
    }
    if (transmission.abort_flag) {
        *result = -2;
        return false;
    }
    return true;
}

// The delay is a count of seconds that the configuration does not bound below; none when negative.
uint16_t delay_ticks() {
    int16_t seconds = comm_config.delay_seconds;
    if (seconds <= 0) return 0;
    return static_cast<uint16_t>(seconds * TICKS_PER_DELAY_SECOND);
}

// The frame just sent and its answer settled; false when the transfer must stop.
bool settled(int16_t result) {
    if (result == -1) {
        alarm();
        console_wait_key();
        return false;
    }
    return !transmission.abort_flag;
}
}  // namespace

void show_marker(int row) {
    int other = row == MARKER_SEND_ROW ? MARKER_WAIT_ROW : MARKER_SEND_ROW;
    put_at(MARKER_COLUMN, other, ' ');
    put_at(MARKER_COLUMN, row, static_cast<char>(SEND_WAIT_MARKER));
}

void send_frame() {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record_frame);
    for (int i = 0; i < FRAME_BYTES; ++i) send_byte(bytes[i]);
}

int16_t send_record() {
    transmission.invalid_count = 0;
    if (!send_and_drain()) return -2;
    uint8_t answer = 0;
    int16_t result = 0;
    if (!await_answer(ANSWER_TICKS_FIRST, &answer, &result)) return result;
    transmission.nak_count = 0;   // not redrawn: the field shows the last record's NAKs until this one draws one
    for (;;) {
        if (answer == ACK) {
            count_ack();
            return 0;
        }
        if (check_abort_key() == -2) return -2;
        if (answer == NAK) {
            count_nak();
        } else {
            ++transmission.invalid_count;
            show_status(MSG_INVALID_RESPONSE);
            beep();
            if (transmission.invalid_count > INVALID_LIMIT) return failed(MSG_TRANSMISSION_ERROR);
        }
        if (transmission.nak_count > NAK_LIMIT) return failed(MSG_TRANSMISSION_ERROR);
        if (!send_and_drain()) return -2;
        if (!await_answer(ANSWER_TICKS_RESEND, &answer, &result)) return result;
    }
}

void transfer_file() {
    wait_ticks(delay_ticks());
    show_status(MSG_TRANSFER_IN_PROGRESS);
    send_byte(CR);
    wait_ticks(AFTER_LONE_CR_TICKS);
    if (!settled(send_record())) return;
    while (!transmission.end_of_data_flag) {
        show_status(MSG_TRANSFER_IN_PROGRESS);
        if (check_abort_key() == -2) return;
        if (next_record() != 0) {
            // A file changed since its check has been reported: it fails the transfer as a failed
            // record does, and nothing more of it is sent.
            alarm();
            console_wait_key();
            return;
        }
        compute_lrc();
        if (!settled(send_record())) return;
    }
    transmission.transferred_flag = 1;
}
