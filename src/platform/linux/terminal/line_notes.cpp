// src/platform/linux/terminal/line_notes.cpp — notes for stderr, written after the terminal is restored.
#include "platform/linux/terminal/line_notes.h"

#include <algorithm>
#include <vector>

namespace {
std::vector<std::string>& notes() {
    // Built on the first call, so it exists however early a note comes.
    static std::vector<std::string> kept;
    return kept;
}
}  // namespace

void line_note(const std::string& text) {
    std::vector<std::string>& kept = notes();
    // The search compares whole texts and leaves the notes in order of first arrival.
    if (std::find(kept.begin(), kept.end(), text) == kept.end()) kept.push_back(text);
}

void line_notes_print(FILE* to) {
    for (const std::string& text : notes()) std::fprintf(to, "zantcomm: %s\n", text.c_str());
    std::fflush(to);
    // A text noted again after this is kept and printed anew.
    notes().clear();
}
