// src/launcher/checked_count.cpp — the check's reads watched: its opening is the first of the
// configured claims file, its end the close that follows.
#include "launcher/checked_count.h"

#include <cstring>

#include "config/config.h"

int CheckedCount::open(const char* dos_name, int* file, DeviceError* error) {
    int result = files_.open(dos_name, file, error);
    // The program has read its configuration before it opens the claims file.
    if (result == FS_OK && stage_ == Stage::before_check && std::strcmp(dos_name, comm_config.claims_path) == 0) {
        stage_ = Stage::checking;
        check_file_ = *file;
    }
    return result;
}

int CheckedCount::read(int file, uint8_t* buffer, uint16_t count, DeviceError* error) {
    int got = files_.read(file, buffer, count, error);
    if (stage_ == Stage::checking && file == check_file_ && got > 0) {
        lines_.feed(buffer, static_cast<size_t>(got));
    }
    return got;
}

// The program closes the check's file only when the check has passed, then opens it again for
// the transfer; a file it refuses, a cut short one included, stays open to the run's end.
void CheckedCount::close(int file) {
    if (stage_ == Stage::checking && file == check_file_) {
        stage_ = Stage::checked;
        lines_.finish();
        claims_ = lines_.claims();
    }
    files_.close(file);
}
