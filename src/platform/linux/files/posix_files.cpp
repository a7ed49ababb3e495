// src/platform/linux/files/posix_files.cpp — DOS names resolved on POSIX, reads without
// translation, and errno turned into what DOS would have asked the operator about.
#include "platform/linux/files/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {
constexpr uint8_t DOS_DRIVE_NOT_READY = 2;
constexpr uint8_t DOS_UNKNOWN_MEDIA = 7;
constexpr uint8_t DOS_READ_FAULT = 11;
constexpr uint8_t DOS_GENERAL_FAILURE = 12;

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::vector<std::string> split_parts(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (is_separator(c)) {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The entry of `dir` that `part` names: itself when it exists, else the first (in name order)
// that matches without regard to case, as a DOS user's upper-case names expect.
bool find_entry(const std::string& dir, const std::string& part, std::string* found) {
    std::string exact = dir + "/" + part;
    if (part == "." || part == ".." || exists(exact)) {
        *found = exact;
        return true;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    std::string best;
    while (struct dirent* entry = ::readdir(d)) {
        std::string name = entry->d_name;
        if (::strcasecmp(name.c_str(), part.c_str()) == 0 && (best.empty() || name < best)) best = name;
    }
    ::closedir(d);
    if (best.empty()) return false;
    *found = dir + "/" + best;
    return true;
}
}  // namespace

bool device_error_for(int error_number, bool reading, uint8_t* code) {
    switch (error_number) {
    case ENOENT: case ENOTDIR: case EACCES: case EPERM: case ELOOP: case ENAMETOOLONG:
    case EISDIR: case EMFILE: case ENFILE: case EINVAL:
        return false;
    case ENOMEDIUM: case ENXIO: case ENODEV: case ETIMEDOUT: case ESTALE: case EHOSTDOWN:
    case EHOSTUNREACH: case ENOLINK: case ECOMM:
        *code = DOS_DRIVE_NOT_READY;
        return true;
    case EMEDIUMTYPE:
        *code = DOS_UNKNOWN_MEDIA;
        return true;
    case EIO:
        *code = reading ? DOS_READ_FAULT : DOS_GENERAL_FAILURE;
        return true;
    default:
        // An open that fails for another reason is an ordinary failure; a read that fails is
        // the device's fault, since the file was there.
        *code = DOS_GENERAL_FAILURE;
        return reading;
    }
}

void PosixFiles::map_drive(char letter, const std::string& dir) {
    drives_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = dir;
}

bool PosixFiles::resolve(const std::string& dos_name, std::string* path, uint8_t* drive) const {
    std::string rest = dos_name;
    char letter = CURRENT_DRIVE;
    std::string base = ".";
    bool has_drive = rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]));
    if (has_drive) {
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
        auto mapped = drives_.find(letter);
        if (mapped == drives_.end()) return false;
        base = mapped->second;
        rest = rest.substr(2);
    } else if (!rest.empty() && is_separator(rest[0])) {
        // The root of the current drive: its mapped directory, else the Linux root.
        auto mapped = drives_.find(CURRENT_DRIVE);
        base = mapped != drives_.end() ? mapped->second : "";
    }
    std::vector<std::string> parts = split_parts(rest);
    if (parts.empty()) return false;
    // A name from a drive's root never leaves the drive: ".." there stays at the root, as on
    // DOS. A name relative to the current directory may climb from it, as it could on DOS.
    bool rooted = has_drive || (!rest.empty() && is_separator(rest[0]));
    std::vector<std::string> walked = {base};
    for (const std::string& part : parts) {
        if (part == ".") continue;
        if (part == ".." && rooted) {
            if (walked.size() > 1) walked.pop_back();
            continue;
        }
        const std::string& current = walked.back();
        std::string next;
        if (!find_entry(current.empty() ? "/" : current, part, &next)) return false;
        walked.push_back(next);
    }
    *path = walked.back().empty() ? "/" : walked.back();
    *drive = static_cast<uint8_t>(letter - 'A');
    return true;
}

int PosixFiles::open(const char* dos_name, int* file, DeviceError* error) {
    std::string path;
    uint8_t drive = 0;
    if (!resolve(dos_name, &path, &drive)) return FS_FAILED;
    // Never blocking: a FIFO or a device planted under the name would hold the run for good.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int saved = errno;
        error->disk = true;
        error->drive = drive;
        return device_error_for(saved, false, &error->code) ? FS_DEVICE_ERROR : FS_FAILED;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {   // only files hold claims: the rest is not found
        ::close(fd);
        return FS_FAILED;
    }
    *file = next_file_++;
    open_[*file] = OpenFile{fd, drive};
    return FS_OK;
}

// Reads until the count or the end of the file, as DOS does; bytes read before an error are
// handed over, and the error comes back on the next call.
int PosixFiles::read(int file, uint8_t* buffer, uint16_t count, DeviceError* error) {
    auto it = open_.find(file);
    if (it == open_.end()) return 0;
    int done = 0;
    while (done < count) {
        ssize_t n = ::read(it->second.fd, buffer + done, static_cast<size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (done > 0) break;
        int saved = errno;
        error->disk = true;
        error->drive = it->second.drive;
        device_error_for(saved, true, &error->code);
        return FS_DEVICE_ERROR;
    }
    return done;
}

int64_t PosixFiles::size(int file) {
    auto it = open_.find(file);
    struct stat st{};
    if (it == open_.end() || fstat(it->second.fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

void PosixFiles::close(int file) {
    auto it = open_.find(file);
    if (it == open_.end()) return;
    ::close(it->second.fd);
    open_.erase(it);
}

int create_output_file(const std::string& path, mode_t mode, std::string* error) {
    // Without following a link, and without blocking on a FIFO that nobody reads.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        if (errno == ELOOP) *error = "a symbolic link, which is not followed";
        else if (errno == ENXIO) *error = "not a regular file";
        else *error = std::strerror(errno);
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        ::close(fd);
        return -1;
    }
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
        *error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}
