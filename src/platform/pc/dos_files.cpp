// src/platform/pc/dos_files.cpp — DOS handles, and the critical-error protocol around each call.
#include "platform/pc/dos_files.h"

namespace {
constexpr uint16_t DEVICE_NOT_DISK = 0x8000;
}

void DosFiles::attach(FileSystem* fs, Terminate terminate, void* context) {
    fs_ = fs;
    terminate_ = terminate;
    context_ = context;
}

uint8_t DosFiles::ask_handler(const DeviceError& error) {
    // Without a handler DOS would ask on its own; the program always installs one.
    if (handler_ == nullptr) return CRITICAL_IGNORE;
    uint16_t device_word = error.disk ? error.drive : static_cast<uint16_t>(DEVICE_NOT_DISK);
    uint8_t answer = handler_(error.code, device_word);
    if (answer == CRITICAL_ABORT) terminate_(context_, CRITICAL_ABORT);
    return answer;
}

int* DosFiles::slot(int16_t handle) {
    int index = handle - FIRST_HANDLE;
    if (index < 0 || index >= HANDLES || !used_[index]) return nullptr;
    return &files_[index];
}

int DosFiles::open_count() const {
    int n = 0;
    for (bool used : used_) n += used ? 1 : 0;
    return n;
}

int16_t DosFiles::open(const char* name) {
    if (fs_ == nullptr) return -1;
    int index = 0;
    while (index < HANDLES && used_[index]) ++index;
    if (index == HANDLES) return -1;   // too many open files
    for (;;) {
        DeviceError error;
        int file = -1;
        int result = fs_->open(name, &file, &error);
        if (result == FS_OK) {
            used_[index] = true;
            files_[index] = file;
            return static_cast<int16_t>(FIRST_HANDLE + index);
        }
        if (result != FS_DEVICE_ERROR) return -1;
        // Ignore has no file to hand back: the open fails as an ordinary failure.
        if (ask_handler(error) != CRITICAL_RETRY) return -1;
    }
}

int16_t DosFiles::read(int16_t handle, uint8_t* buffer, uint16_t count) {
    int* file = slot(handle);
    if (file == nullptr) return -1;
    for (;;) {
        DeviceError error;
        int result = fs_->read(*file, buffer, count, &error);
        if (result >= 0) return static_cast<int16_t>(result);
        // Ignore: the read succeeds with the bytes it has, which are none.
        if (ask_handler(error) != CRITICAL_RETRY) return 0;
    }
}

// What function 42h finds at the file's end (the file's position put back after): the size,
// or -1 for a handle that is not open or a size DOS could not give.
int32_t DosFiles::size(int16_t handle) {
    int* file = slot(handle);
    if (file == nullptr) return -1;
    int64_t bytes = fs_->size(*file);
    return bytes < 0 || bytes > INT32_MAX ? -1 : static_cast<int32_t>(bytes);
}

void DosFiles::close(int16_t handle) {
    int* file = slot(handle);
    if (file == nullptr) return;
    fs_->close(*file);
    used_[handle - FIRST_HANDLE] = false;
}
