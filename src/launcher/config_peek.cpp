// src/launcher/config_peek.cpp — ZANTCOMM.CFG read as the program reads it, before the program runs.
#include "config/config.h"
#include "driver/driver.h"
#include "launcher/launcher.h"

// Fetches the fixed-length configuration record through the FileSystem layer and hands it to the
// parser; the first step that fails supplies the message number returned, and 0 means success.
int read_config_record(FileSystem& files, uint8_t record[CONFIG_RECORD_BYTES]) {
    int file = -1;
    DeviceError error;
    if (files.open(CONFIG_FILE_NAME, &file, &error) != FS_OK) return MSG_CONFIG_NOT_FOUND;
    int have = 0, n = 0;
    // A read may bring less than was asked, so reading goes on until the record is full; a zero or
    // negative result leaves it short.
    while (have < CONFIG_RECORD_BYTES &&
           (n = files.read(file, record + have, static_cast<uint16_t>(CONFIG_RECORD_BYTES - have), &error)) > 0)
        have += n;
    files.close(file);
    return have < CONFIG_RECORD_BYTES ? MSG_CONFIG_EMPTY : 0;
}

int read_config_quietly(FileSystem& files, CommConfig* config) {
    uint8_t record[CONFIG_RECORD_BYTES] = {};
    int message = read_config_record(files, record);
    return message != 0 ? message : parse_config_record(record, config);
}
