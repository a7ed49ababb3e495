// src/protocol/protocol.h — the claims file to the carrier's host, frame by frame under ACK/NAK.
#pragma once
#include <cstdint>

constexpr uint8_t ACK = 6;
constexpr uint8_t NAK = 21;
constexpr uint8_t SEND_WAIT_MARKER = 0xAF;
constexpr int MARKER_COLUMN = 7;
constexpr int MARKER_SEND_ROW = 7;
constexpr int MARKER_WAIT_ROW = 8;
constexpr int ACK_COLUMN = 20;
constexpr int NAK_COLUMN = 32;
constexpr int PROGRESS_ROW = 8;

void    send_frame();
int16_t send_record();                   // 0 acknowledged, -1 failed (reported), -2 operator abort
void    transfer_file();
void    count_ack();
void    count_nak();
void    show_marker(int row);            // the Send/Wait marker at row, a blank at the other
