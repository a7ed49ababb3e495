// src/platform/linux/terminal/line_notes.h — what the lines have to tell the user, kept until the
// terminal is back: a device that could not be opened, a peer that went away, a driver that
// did not take a setting. Each text is kept once.
#pragma once
#include <cstdio>
#include <string>

void line_note(const std::string& text);
void line_notes_print(FILE* to);   // each note once, then forgotten
