// src/launcher/unattended/report_file.cpp — write beside, sync, rename.
#include "launcher/unattended/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/report.h"

namespace {
// Puts a new report in the old one's place with one rename, so that a reader opens the old text or
// the new, never a mix. An early check tries the folder with a probe file, and the later
// replacement looks at the path again, since it may have changed during the run. Failures come
// back as false with the reason in *error.
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/r.json" the slash is at 0 and substr would give "", so the root is named outright.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A symbolic link or something not a file in the report's place is refused, as the attended
// report refuses it: the rename would replace the link, not write where it points.
bool plain_or_missing(const std::string& path, std::string* error) {
    struct stat st{};
    // ENOENT passes: a first report has nothing to replace. Any other failure fills *error, and
    // the comma expression yields false.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT || (*error = std::strerror(errno), false);
    if (S_ISLNK(st.st_mode)) return *error = "is a symbolic link", false;
    if (!S_ISREG(st.st_mode)) return *error = "not a regular file", false;
    return true;
}
}  // namespace

bool folder_writable(const std::string& dir, std::string* error, bool synced) {
    std::string probe = dir + "/.zantcomm-check-" + std::to_string(getpid());
    // O_EXCL fails on a name already taken, so the unlink below removes only a file made here.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return *error = std::strerror(errno), false;
    bool written = ::write(fd, "x\n", 2) == 2 && (!synced || fsync(fd) == 0);
    if (!written) *error = std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return written;
}

bool report_writable(const std::string& path, std::string* error) {
    if (path.empty()) return true;
    if (!plain_or_missing(path, error)) return false;
    std::string folder = folder_of(path);
    if (!folder_writable(folder, error, false)) return *error = folder + ": " + *error, false;
    return true;
}

bool report_replace(const std::string& path, const std::string& text, std::string* error) {
    if (!plain_or_missing(path, error)) return false;
    // Beside the target because rename() cannot cross file systems; the pid keeps two processes'
    // new files apart.
    std::string fresh = path + ".new-" + std::to_string(getpid());
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return *error = fresh + ": " + std::strerror(errno), false;
    if (!report_write_text(fd, text, error)) {   // synced and closed
        ::unlink(fresh.c_str());
        return false;
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        *error = std::strerror(errno);
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
}
