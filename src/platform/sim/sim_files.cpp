// src/platform/sim/sim_files.cpp — in-memory and on-disk files with injected device errors.
#include "platform/sim/sim_files.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace {
bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

void SimFiles::add(const std::string& dos_name, const std::vector<uint8_t>& bytes) {
    files_[dos_name] = std::string(bytes.begin(), bytes.end());
}

void SimFiles::rewrite(const std::string& dos_name, const std::string& bytes) {
    files_[dos_name] = bytes;
    // Open files hold their own copies, so each one has to be replaced as well.
    for (Open& f : open_)
        if (f.used && same_name(f.name, dos_name)) f.bytes = bytes;
}

// Looks for the exact name in memory, then the name in any case, then on disk, so a file in memory
// hides one in the directory.
bool SimFiles::find(const std::string& dos_name, std::string* bytes) const {
    if (dos_name.empty()) return false;
    auto exact = files_.find(dos_name);
    if (exact != files_.end()) {
        *bytes = exact->second;
        return true;
    }
    for (const auto& file : files_)
        if (same_name(file.first, dos_name)) {
            *bytes = file.second;
            return true;
        }
    if (directory_.empty()) return false;
    std::ifstream in(directory_ + "/" + dos_name, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *bytes = all.str();
    return true;
}

// Asks the armed faults in the order they were injected. The first to fire ends the search, so
// later ones do not count that call.
bool SimFiles::fault(FileCall call, const std::string& name, DeviceError* error) {
    for (Armed& armed : faults_) {
        const FileFault& f = armed.fault;
        if ((f.call != call && f.call != FileCall::any) || (!f.name.empty() && !same_name(f.name, name))) continue;
        ++armed.seen;
        // With nth 2 and times 2, call 1 passes, calls 2 and 3 fail, and call 4 passes because
        // fired has reached 2.
        if (armed.seen >= f.nth && armed.fired < f.times) {
            ++armed.fired;
            *error = f.error;
            return true;
        }
    }
    return false;
}

void SimFiles::forget_calls() {
    if (keep_call_log) return;
    calls.clear();
    read_log.clear();
}

int SimFiles::open(const char* dos_name, int* file, DeviceError* error) {
    ++opens;
    // Must run before the new record is pushed, or that record would be cleared too.
    forget_calls();
    std::string name = dos_name;
    // The -1 and FS_OK are provisional, and before_call sees them; the real values are filled in
    // below.
    calls.push_back(FileCallRecord{FileCall::open, name, -1, 0, FS_OK});
    if (before_call) before_call(calls.back());
    int result = FS_FAILED;
    std::string bytes;
    // Faults are tried before the lookup, so an injected error also hits a name that does not
    // exist.
    if (fault(FileCall::open, name, error)) {
        result = FS_DEVICE_ERROR;
    } else if (find(name, &bytes)) {
        // The file number is the index here. Slots are not reused, so each successful open gets a
        // new number.
        open_.push_back(Open{name, bytes, 0, true});
        *file = static_cast<int>(open_.size() - 1);
        calls.back().file = *file;
        result = FS_OK;
    }
    calls.back().result = result;
    return result;
}

int SimFiles::read(int file, uint8_t* buffer, uint16_t count, DeviceError* error) {
    ++reads;
    forget_calls();
    // A bad or closed number reads as end of file; it is counted in reads but neither logged nor
    // seen by the faults.
    if (file < 0 || file >= static_cast<int>(open_.size()) || !open_[file].used) return 0;
    calls.push_back(FileCallRecord{FileCall::read, open_[file].name, file, open_[file].position, 0});
    if (before_call) before_call(calls.back());
    // Taken only after before_call, since a hook that opens a file may move the vector's elements.
    Open& f = open_[file];
    if (fault(FileCall::read, f.name, error)) {
        read_log.push_back(f.name + ":" + std::to_string(count) + "->error");
        calls.back().result = FS_DEVICE_ERROR;
        return FS_DEVICE_ERROR;
    }
    // rewrite() may leave the position past the end. The inner min keeps the subtraction from
    // wrapping: position 100 in 40 bytes gives 40 - 40, so 0 bytes are read.
    size_t n = std::min<size_t>(count, f.bytes.size() - std::min(f.position, f.bytes.size()));
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(f.bytes[f.position + i]);
    f.position += n;
    read_log.push_back(f.name + ":" + std::to_string(count) + "->" + std::to_string(n));
    calls.back().result = static_cast<int>(n);
    return static_cast<int>(n);
}

int64_t SimFiles::size(int file) {
    if (file < 0 || file >= static_cast<int>(open_.size()) || !open_[file].used) return -1;
    return static_cast<int64_t>(open_[file].bytes.size());
}

void SimFiles::close(int file) {
    ++closes;
    if (file < 0 || file >= static_cast<int>(open_.size())) return;
    // The slot stays in the vector, so the numbers of other open files remain valid.
    open_[file].used = false;
    std::string().swap(open_[file].bytes);   // a closed file's copy goes
}

int SimFiles::open_files() const {
    int n = 0;
    for (const Open& f : open_) n += f.used ? 1 : 0;
    return n;
}
