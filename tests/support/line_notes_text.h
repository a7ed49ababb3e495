// tests/support/line_notes_text.h — what the Linux lines have noted for the user, as the text
// the program would print at the end (and, as there, forgotten once read).
#pragma once
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/linux/terminal/line_notes.h"

inline std::string notes_text() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    line_notes_print(out);
    std::fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}
