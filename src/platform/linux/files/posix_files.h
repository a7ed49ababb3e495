// src/platform/linux/files/posix_files.h — DOS file names and calls over the Linux file system.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>

#include "platform/pc/dos_files.h"

// Where a name without a drive letter lives, and the drive reported for its errors.
constexpr char CURRENT_DRIVE = 'C';

// The DOS device error that an errno stands for, or false for an ordinary failure (not found,
// no access) that DOS reports without asking the operator.
bool device_error_for(int error_number, bool reading, uint8_t* code);

// A file the program writes (the trace, the tones): created with `mode`, or an existing regular
// file emptied with its mode left as it was; never through a symbolic link, never a FIFO or a
// device. The descriptor, or -1 with the reason.
int create_output_file(const std::string& path, mode_t mode, std::string* error);

class PosixFiles : public FileSystem {
public:
    // Drive X: is the directory `dir`; names on an unmapped drive are not found.
    void map_drive(char letter, const std::string& dir);

    // The Linux path a DOS name stands for, each part matched exactly, else without regard to
    // case; false when a part is missing or the drive is not mapped. `drive` is 0 for A.
    bool resolve(const std::string& dos_name, std::string* path, uint8_t* drive) const;

    int open(const char* dos_name, int* file, DeviceError* error) override;
    int read(int file, uint8_t* buffer, uint16_t count, DeviceError* error) override;
    int64_t size(int file) override;
    void close(int file) override;

private:
    struct OpenFile { int fd; uint8_t drive; };
    std::map<char, std::string> drives_;
    std::map<int, OpenFile> open_;
    int next_file_ = 1;
};
