// src/protocol/progress.cpp — the ACK and NAK counts in the main window.
#include "driver/driver.h"
#include "protocol/protocol.h"
#include "screen/screen.h"

void count_ack() {
    ++transmission.ack_count;
    console_goto(ACK_COLUMN, PROGRESS_ROW);
    console_write_number("%05d", transmission.ack_count);
}

void count_nak() {
    ++transmission.nak_count;
    console_goto(NAK_COLUMN, PROGRESS_ROW);
    console_write_number("%03d", transmission.nak_count);
}
