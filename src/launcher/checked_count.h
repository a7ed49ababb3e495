// src/launcher/checked_count.h — how many claims the program's whole-file check found, taken
// from the bytes its own reads deliver as they pass through the machine's file system. The
// launcher reads nothing of the claims file before the run's end: a device error is the
// program's to meet, and its popup comes.
#pragma once
#include <cstdint>

#include "launcher/claims_survey.h"
#include "platform/pc/dos_files.h"

class CheckedCount : public FileSystem {
public:
    explicit CheckedCount(FileSystem& files) : files_(files) {}
    int open(const char* dos_name, int* file, DeviceError* error) override;
    int read(int file, uint8_t* buffer, uint16_t count, DeviceError* error) override;
    int64_t size(int file) override { return files_.size(file); }
    void close(int file) override;

    // The claims the transfer sends, once the check has passed; -1 before that, or when it
    // refused the file (a cut short one included).
    long claims() const { return claims_; }

private:
    enum class Stage { before_check, checking, checked };
    FileSystem& files_;
    Stage stage_ = Stage::before_check;
    int check_file_ = -1;
    ClaimsLines lines_;      // the program's own rules, byte by byte
    long claims_ = -1;
};
