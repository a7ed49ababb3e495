// bench/run_files.h — what the real-time transfer benchmarks run on: ZANTCOMM.CFG for COM1 at
// 9600 8N1 (or the speed given) with no pause, and a claims file of `records` lines of varied length.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

inline void bench_write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    bool written = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr && std::fclose(f) != 0) written = false;
    if (!written) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

inline void bench_write_run_files(int records, const char* baud = "9600") {
    std::string record = std::string("1,") + baud + ",8,1,N   CLAIMS.TXT";
    record.resize(46, ' ');
    record += " 0,5550142\r\n";
    record.resize(80, ' ');
    bench_write_file("ZANTCOMM.CFG", record);
    std::string claims;
    for (int i = 0; i < records; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "CLM%04d SAMPLE PATIENT %02d 19700101 PRV4471 99213 J06.9 %06d.00%*s\r\n", i + 1,
                      i % 97, 40 + i, i % 30, "");
        claims += line;
    }
    bench_write_file("CLAIMS.TXT", claims);
}
