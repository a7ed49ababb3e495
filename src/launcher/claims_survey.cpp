// src/launcher/claims_survey.cpp — one forward pass over the claims file.
#include "launcher/claims_survey.h"

#include "claims/claims.h"
#include "driver/driver.h"
#include "launcher/sha256.h"

// Reads the claims file once from start to end, giving each chunk to the byte count, the SHA-256
// and the line check alike, so all three describe the same bytes. feed() passes bytes to the check
// until settle() meets a verdict, and ignores what follows; finish() tells the check that the file
// has ended if no verdict has come. The survey takes the check's results only after that.
void ClaimsLines::feed(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count && !ended_; ++i) settle(claims_check_byte(&check_, bytes[i]));
}

// A refusal names its line: the one whose CR is followed by a stray byte, else the one in hand.
void ClaimsLines::settle(uint8_t result) {
    if (result == CLAIMS_CHECK_GOES_ON) return;
    ended_ = true;
    if (result == CLAIMS_CHECK_PASSED) return;
    refusal_ = result;
    refused_line_ = result == MSG_CLAIMS_EMPTY ? 0 : check_.state == CHECK_AFTER_CR ? check_.lines : check_.lines + 1;
}

void ClaimsLines::finish() {
    if (!ended_) settle(claims_check_end(&check_));
    ended_ = true;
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
    // The loop ends on 0 at the end of the file and below 0 on a device error; `read` then stays
    // false, though `size` already holds the bytes that came.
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
