// src/launcher/window_cells.h — where the launcher reads the window: the two status lines and the
// device-error popup, in screen cells, as the program draws them. Reading never allocates.
#pragma once
#include "platform/pc/video.h"

constexpr int POPUP_TEXT_LENGTH = 39;   // the popup's centred line

// The message on status line 1 or 2, or -1 while it holds none (being written, or covered).
int status_message_at(const VideoMemory& video, int line);
// Whether the device-error popup stands asking; its line into `text` (POPUP_TEXT_LENGTH + 1).
bool popup_asking(const VideoMemory& video, char* text);
