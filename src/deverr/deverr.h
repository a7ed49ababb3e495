// src/deverr/deverr.h — the critical-error handler and its Abort/Retry/Ignore popup.
#pragma once
#include <cstdint>

constexpr int DEVICE_ERROR_TEXTS = 16;
extern const char* const DeviceErrorText[DEVICE_ERROR_TEXTS];

uint8_t device_error_handler(uint16_t error_word, uint16_t device_word);
uint8_t device_error_popup(const char* text);        // 0 ignore, 1 retry, 2 abort
void    open_popup_frame(uint8_t attribute);
void    center_text(char* field, int width, const char* text);
