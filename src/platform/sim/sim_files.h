// src/platform/sim/sim_files.h — files for the simulated PC: in memory or from a directory,
// with device errors injected by call.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/pc/dos_files.h"

enum class FileCall { open, read, any };   // any: a fault counts opens and reads alike

// The nth matching call (counting from 1) fails `times` times in a row with `error`.
struct FileFault {
    FileCall call = FileCall::read;
    std::string name;            // DOS name as the program passes it; empty matches every file
    int nth = 1;
    int times = 1;
    DeviceError error{};
};

// One call the program made, as the file system met it.
struct FileCallRecord {
    FileCall call;
    std::string name;
    int file;          // the open file's number, counting from 0 for the first open; -1 for an open
    size_t position;   // for a read: the bytes this open file had delivered before it
    int result;        // FS_OK, FS_FAILED or FS_DEVICE_ERROR; for a read, its count or FS_DEVICE_ERROR
};

class SimFiles : public FileSystem {
public:
    void add(const std::string& dos_name, const std::string& bytes) { files_[dos_name] = bytes; }
    void add(const std::string& dos_name, const std::vector<uint8_t>& bytes);
    void remove(const std::string& dos_name) { files_.erase(dos_name); }
    // The file's bytes change in place, under the open files of that name too, as another
    // program writing it would change them; each keeps its position.
    void rewrite(const std::string& dos_name, const std::string& bytes);
    void set_directory(const std::string& dir) { directory_ = dir; }   // real files looked up there too
    void inject(const FileFault& fault) { faults_.push_back(Armed{fault, 0, 0}); }

    int open(const char* dos_name, int* file, DeviceError* error) override;
    int read(int file, uint8_t* buffer, uint16_t count, DeviceError* error) override;
    int64_t size(int file) override;
    void close(int file) override;

    int opens = 0, reads = 0, closes = 0;
    int open_files() const;
    std::vector<std::string> read_log;    // "name:count->result" per read, for tests
    std::vector<FileCallRecord> calls;    // every open and read, in order
    // Off: read_log and calls hold only the latest call, so that a run of many records stays flat.
    bool keep_call_log = true;
    std::function<void(const FileCallRecord&)> before_call;   // each call, before it is carried out

private:
    struct Armed { FileFault fault; int seen; int fired; };
    struct Open { std::string name; std::string bytes; size_t position; bool used; };
    bool fault(FileCall call, const std::string& name, DeviceError* error);
    void forget_calls();
    bool find(const std::string& dos_name, std::string* bytes) const;

    std::map<std::string, std::string> files_;
    std::string directory_;
    std::vector<Armed> faults_;
    std::vector<Open> open_;
};
