// src/platform/pc/dos_files.h — DOS file handles over a machine's file system, with INT 24h.
#pragma once
#include <cstdint>

#include "platform/machine.h"

// What DOS knows of a device error: the INT 24h error code and where it happened.
struct DeviceError {
    uint8_t code = 0;        // 0 write protect ... 12 general failure
    bool disk = true;
    uint8_t drive = 0;       // 0 for A
};

constexpr int FS_OK = 0;
constexpr int FS_FAILED = -1;         // not found, no access: an ordinary failure
constexpr int FS_DEVICE_ERROR = -2;

class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual int open(const char* dos_name, int* file, DeviceError* error) = 0;
    // Bytes read (>= 0), or FS_DEVICE_ERROR with *error set; never a byte that was not read.
    virtual int read(int file, uint8_t* buffer, uint16_t count, DeviceError* error) = 0;
    virtual int64_t size(int file) = 0;   // in bytes, or -1
    virtual void close(int file) = 0;
};

class DosFiles {
public:
    using Terminate = void (*)(void* context, int status);
    void attach(FileSystem* fs, Terminate terminate, void* context);
    void install_handler(CriticalErrorHandler handler) { handler_ = handler; }

    int16_t open(const char* name);
    int16_t read(int16_t handle, uint8_t* buffer, uint16_t count);
    int32_t size(int16_t handle);
    void close(int16_t handle);
    int open_count() const;

private:
    static constexpr int HANDLES = 20;
    static constexpr int FIRST_HANDLE = 5;     // 0-4 are DOS's standard devices
    uint8_t ask_handler(const DeviceError& error);
    int* slot(int16_t handle);

    FileSystem* fs_ = nullptr;
    Terminate terminate_ = nullptr;
    void* context_ = nullptr;
    CriticalErrorHandler handler_ = nullptr;
    int files_[HANDLES] = {};
    bool used_[HANDLES] = {};
};
