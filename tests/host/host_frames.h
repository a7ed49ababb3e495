// tests/host/host_frames.h — frames as the program sends them, for the receiver's tests.
#pragma once
#include <string>

#include "frame/frame.h"

inline std::string frame_of(const std::string& line) {
    std::string f = line + std::string(FRAME_DATA_BYTES - line.size(), ' ');
    f += static_cast<char>(lrc_of(reinterpret_cast<const uint8_t*>(f.data())));
    f += '\r';
    return f;
}

inline const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
