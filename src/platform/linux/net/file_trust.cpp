// src/platform/linux/net/file_trust.cpp — a file's owner and mode, and those of every folder above it.
#include "platform/linux/net/file_trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A group named as its owner, the owner's own, with nobody else in it.
bool owners_own_group(const struct stat& st) {
    struct passwd* owner = getpwuid(st.st_uid);
    if (owner == nullptr || owner->pw_gid != st.st_gid) return false;
    const std::string name = owner->pw_name;
    struct group* group = getgrgid(st.st_gid);
    if (group == nullptr || name != group->gr_name) return false;
    for (char** member = group->gr_mem; *member != nullptr; ++member)
        if (name != *member) return false;
    return true;
}

// Why `path` (the file, or a folder above it) lets others change what the file holds; "" if nothing.
std::string fault_of(const std::string& path, bool folder) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    const std::string what = (folder ? "the folder " : "") + path;
    if (st.st_uid != 0 && st.st_uid != getuid())
        return what + " belongs to user " + std::to_string(st.st_uid) + ", neither you nor root";
    // In a sticky folder only a file's owner may rename or remove it.
    if (folder && (st.st_mode & S_ISVTX) != 0) return "";
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !owners_own_group(st)))
        return what + " may be written by others than its owner and root (mode " + mode_text(st.st_mode) +
               "; chmod go-w " + path + ")";
    return "";
}

// The file, then each folder from its own up to the root.
std::string fault_on_the_way(const std::string& absolute) {
    std::string fault = fault_of(absolute, false);
    for (std::string dir = absolute; fault.empty() && dir != "/";) {
        size_t slash = dir.find_last_of('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        fault = fault_of(dir, true);
    }
    return fault;
}
}  // namespace

bool trusted_file(const std::string& path, std::string* why) {
    std::string absolute = path;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            *why = std::string("the current folder: ") + std::strerror(errno);
            return false;
        }
        absolute = std::string(cwd) + "/" + path;
    }
    // Where the name leads through links as well as the folders the name itself passes.
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    *why = fault_on_the_way(real);
    if (why->empty() && absolute != real) *why = fault_on_the_way(absolute);
    return why->empty();
}
