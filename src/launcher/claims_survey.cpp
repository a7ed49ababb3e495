// src/launcher/claims_survey.cpp — one forward pass over the claims file.
#include "launcher/claims_survey.h"

#include "claims/claims.h"
#include "driver/driver.h"
#include "launcher/sha256.h"

void ClaimsLines::feed(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count && state_ != State::ended; ++i) take(bytes[i]);
}

void ClaimsLines::refuse(uint8_t message, int line) {
    refusal_ = message;
    refused_line_ = line;
    state_ = State::ended;
}

void ClaimsLines::take(uint8_t byte) {
    ++taken_;
    if (state_ == State::after_cr) {
        if (byte == CTRL_Z) state_ = State::ended;
        else if (byte == LF) state_ = State::after_cr_lf;
        else refuse(MSG_CLAIMS_LINE_END, claims_);
        return;
    }
    if (state_ == State::after_cr_lf) {
        if (byte == CTRL_Z) {
            state_ = State::ended;
            return;
        }
        state_ = State::line;   // the first byte of the next line
        length_ = 0;
    }
    last_ = byte;
    if (byte == CR) {
        ++claims_;
        state_ = State::after_cr;
    } else if (++length_ > FRAME_DATA_BYTES) {
        refuse(MSG_CLAIMS_LINE_TOO_LONG, claims_ + 1);
    }
}

// A file that ends inside a line is refused, unless it holds nothing, or only the Ctrl-Z that DOS
// puts at a file's end: then it has no claim at all.
void ClaimsLines::finish() {
    if (state_ == State::line) {
        if (taken_ == 0 || (taken_ == 1 && last_ == CTRL_Z))
            refuse(MSG_CLAIMS_EMPTY, 0);
        else
            refuse(MSG_CLAIMS_LINE_END, claims_ + 1);
    }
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
    survey.refusal = lines.refusal();
    return survey;
}
