// src/launcher/claims_survey.cpp — one forward pass over the claims file.
#include "launcher/claims_survey.h"

#include "claims/claims.h"
#include "launcher/sha256.h"

void ClaimsLines::feed(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count && state_ != State::ended; ++i) take(bytes[i]);
}

void ClaimsLines::take(uint8_t byte) {
    ++taken_;
    switch (state_) {
    case State::after_cr:
        state_ = byte == CTRL_Z ? State::ended : State::second_after_cr;
        return;
    case State::second_after_cr:
        if (byte == CTRL_Z) {
            state_ = State::ended;
            return;
        }
        state_ = State::line;   // the first byte of the next line
        length_ = 0;
        break;
    case State::line: break;
    case State::ended: return;
    }
    if (byte == CR) {
        ++claims_;
        state_ = State::after_cr;
        return;
    }
    lone_end_mark_ = taken_ == 1 && byte == CTRL_Z;
    if (++length_ > FRAME_DATA_BYTES) {
        refused_line_ = claims_ + 1;
        state_ = State::ended;
    }
}

// A file that ends inside a line sends that line, unless the file is a lone Ctrl-Z.
void ClaimsLines::finish() {
    if (state_ == State::line && length_ > 0 && !lone_end_mark_) ++claims_;
    state_ = State::ended;
}

ClaimsSurvey survey_claims(FileSystem& files, const char* dos_name) {
    ClaimsSurvey survey;
    int file = -1;
    DeviceError error;
    if (dos_name[0] == '\0' || files.open(dos_name, &file, &error) != FS_OK) {
        survey.problem = "cannot open the claims file";
        return survey;
    }
    ClaimsLines lines;
    Sha256 hash;
    uint8_t chunk[CHUNK_BYTES];
    int count;
    while ((count = files.read(file, chunk, CHUNK_BYTES, &error)) > 0) {
        const size_t got = static_cast<size_t>(count);
        survey.size += got;
        hash.update(chunk, got);
        lines.feed(chunk, got);
    }
    files.close(file);
    if (count < 0) {
        survey.problem = "a device error while reading the claims file";
        return survey;
    }
    lines.finish();
    survey.read = true;
    survey.sha256 = hash.hex();
    survey.claims = lines.claims();
    survey.refused_line = lines.refused_line();
    return survey;
}
