// src/platform/i8250.h — the 8250 UART's register map, as the chip's data sheet gives it.
#pragma once
#include <cstdint>

constexpr uint16_t UART_RBR = 0;   // read; THR on write; DLL while DLAB
constexpr uint16_t UART_THR = 0;
constexpr uint16_t UART_DLL = 0;
constexpr uint16_t UART_IER = 1;   // DLM while DLAB
constexpr uint16_t UART_DLM = 1;
constexpr uint16_t UART_IIR = 2;
constexpr uint16_t UART_LCR = 3;
constexpr uint16_t UART_MCR = 4;
constexpr uint16_t UART_LSR = 5;
constexpr uint16_t UART_MSR = 6;
constexpr uint16_t UART_SCR = 7;
constexpr uint16_t UART_PORTS = 8;

constexpr uint8_t LCR_WORD_LENGTH = 0x03;
constexpr uint8_t LCR_STOP_BITS   = 0x04;
constexpr uint8_t LCR_PARITY      = 0x08;
constexpr uint8_t LCR_EVEN_PARITY = 0x10;
constexpr uint8_t LCR_STICK       = 0x20;
constexpr uint8_t LCR_BREAK       = 0x40;
constexpr uint8_t LCR_DLAB        = 0x80;
constexpr uint8_t LCR_FORMAT      = 0x3F;   // the bits that shape a character on the wire

constexpr uint8_t MCR_DTR = 0x01;
constexpr uint8_t MCR_RTS = 0x02;

constexpr uint8_t LSR_DR   = 0x01;
constexpr uint8_t LSR_OE   = 0x02;
constexpr uint8_t LSR_THRE = 0x20;
constexpr uint8_t LSR_TEMT = 0x40;

constexpr uint8_t MSR_CTS = 0x10;
constexpr uint8_t MSR_DSR = 0x20;
constexpr uint8_t MSR_DCD = 0x80;

constexpr uint32_t UART_CLOCK_BAUD = 115200;   // 1.8432 MHz / 16
