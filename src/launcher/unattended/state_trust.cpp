// src/launcher/unattended/state_trust.cpp — owner, mode, links and type, each with its fix.
#include "launcher/unattended/state_trust.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "trust/file_trust.h"

namespace {
std::string user_name() {
    struct passwd* me = getpwuid(getuid());
    return me != nullptr ? me->pw_name : std::to_string(getuid());
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}
}  // namespace

bool state_dir_trusted(const std::string& dir, std::string* why) {
    int fd = open_trusted_folder(dir, TrustRules{}, why);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool state_file_trusted(int fd, const std::string& path, std::string* why) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return *why = path + ": " + std::strerror(errno), false;
    if (!S_ISREG(st.st_mode)) return *why = path + ": not a regular file (remove it)", false;
    if (st.st_nlink != 1)
        return *why = path + ": has " + std::to_string(st.st_nlink) + " hard links, so another name may change it " +
                      "(cp " + path + " " + path + ".own && mv " + path + ".own " + path + ")", false;
    if (st.st_uid != getuid() && st.st_uid != 0)
        return *why = path + ": belongs to user " + std::to_string(st.st_uid) + ", neither you nor root (chown " +
                      user_name() + " " + path + ")", false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return *why = path + ": may be written by others than its owner (mode " + mode_text(st.st_mode) + "; chmod go-w " +
                      path + ")", false;
    return true;
}
