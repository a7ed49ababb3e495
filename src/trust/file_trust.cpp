// src/trust/file_trust.cpp — the name walked from / on descriptors; owner, mode and links read
// by fstat on each one as it was opened.
#include "trust/file_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
constexpr int LINKS_FOLLOWED_MAX = 40;   // the kernel's own limit before ELOOP

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string user_name(uid_t uid) {
    struct passwd* user = getpwuid(uid);
    return user != nullptr ? user->pw_name : std::to_string(uid);
}

bool another_users_primary_group(gid_t gid, uid_t owner) {
    bool found = false;
    setpwent();
    for (struct passwd* user = getpwent(); user != nullptr && !found; user = getpwent())
        found = user->pw_gid == gid && user->pw_uid != owner;
    endpwent();
    return found;
}

// The owner's private group: the owner's primary group, named as the owner, that no other user
// belongs to, neither as a listed member nor as their own primary group.
bool owners_private_group(const struct stat& st) {
    struct passwd* owner = getpwuid(st.st_uid);
    if (owner == nullptr || owner->pw_gid != st.st_gid) return false;
    const std::string name = owner->pw_name;
    struct group* group = getgrgid(st.st_gid);
    if (group == nullptr || name != group->gr_name) return false;
    for (char** member = group->gr_mem; *member != nullptr; ++member)
        if (name != *member) return false;
    return !another_users_primary_group(st.st_gid, st.st_uid);
}

// Why what `st` describes lets others than its owner and root change it; "" if nothing does.
std::string fault_of(const struct stat& st, const std::string& name, bool folder, const TrustRules& rules) {
    const std::string what = (folder ? "the folder " : "") + name;
    if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != rules.also_owner)
        return what + " belongs to " + user_name(st.st_uid) + ", neither you nor root (chown " +
               user_name(geteuid()) + " " + name + ")";
    // In a sticky folder only a file's owner may rename or remove it.
    if (folder && (st.st_mode & S_ISVTX) != 0) return "";
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && (!rules.group_may_write || !owners_private_group(st))))
        return what + " may be written by others than its owner and root (mode " + mode_text(st.st_mode) +
               "; chmod go-w " + name + ")";
    if (!folder && rules.one_link && st.st_nlink != 1)
        return name + " has " + std::to_string(st.st_nlink) + " hard links, so another name may change it (cp " +
               name + " " + name + ".new && mv " + name + ".new " + name + ")";
    return "";
}

std::string joined(const std::string& folder, const std::string& part) {
    return folder == "/" ? "/" + part : folder + "/" + part;
}

std::string parent_of(const std::string& folder) {
    size_t slash = folder.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// Pushes the parts of `name` so that the first is taken next (the stack's back); "" and "." drop.
void push_parts(const std::string& name, std::vector<std::string>* rest) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= name.size();) {
        size_t slash = name.find('/', at);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    rest->insert(rest->end(), parts.rbegin(), parts.rend());
}

struct Walk {
    int folder = -1;        // the descriptor of the folder reached, judged on the way
    std::string where;      // its name, as the walk found it
    std::string last;       // the name left to open in it ("." where the walk ended on a folder)
};

int unreachable(const std::string& name, std::string* why) {
    *why = name + ": " + std::strerror(errno);
    return TRUST_UNREACHABLE;
}

int open_root(Walk* walk, const TrustRules& rules, std::string* why) {
    if (walk->folder >= 0) close(walk->folder);
    walk->where = "/";
    walk->folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st{};
    if (walk->folder < 0 || fstat(walk->folder, &st) != 0) return unreachable("/", why);
    *why = fault_of(st, "/", true, rules);
    return why->empty() ? 0 : TRUST_REFUSED;
}

// One step into `part`: a folder judged and entered, or a link (in a folder already judged, so
// only its owner or root could have made it) whose target takes its place among the parts left.
int step(Walk* walk, const std::string& part, std::vector<std::string>* rest, int* links, const TrustRules& rules,
         std::string* why) {
    const std::string name = part == ".." ? parent_of(walk->where) : joined(walk->where, part);
    int next = openat(walk->folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    if (next < 0 || fstat(next, &st) != 0) {
        int result = unreachable(name, why);
        if (next >= 0) close(next);
        return result;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlinkat(walk->folder, part.c_str(), target, sizeof target - 1);
        close(next);
        if (n < 0) return unreachable(name, why);
        if (++*links > LINKS_FOLLOWED_MAX) {
            errno = ELOOP;
            return unreachable(name, why);
        }
        target[n] = '\0';
        push_parts(target, rest);
        return target[0] == '/' ? open_root(walk, rules, why) : 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        close(next);
        errno = ENOTDIR;
        return unreachable(name, why);
    }
    *why = fault_of(st, name, true, rules);
    if (!why->empty()) {
        close(next);
        return TRUST_REFUSED;
    }
    close(walk->folder);
    walk->folder = next;
    walk->where = name;
    return 0;
}

// Walks every folder of `path` up to its last name (through it too, `to_the_end`, for a folder
// reached through a link in a folder already judged), judging each on its descriptor.
int walk_to_last(const std::string& path, bool to_the_end, const TrustRules& rules, Walk* walk, std::string* why) {
    if (path.empty()) {
        errno = ENOENT;
        return unreachable("\"\"", why);
    }
    std::string absolute = path;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return unreachable("the current folder", why);
        absolute = joined(cwd, path);
    }
    std::vector<std::string> rest;
    push_parts(absolute, &rest);
    int links = 0;
    int result = open_root(walk, rules, why);
    while (result == 0) {
        if (rest.empty()) {
            walk->last = ".";
            return 0;
        }
        std::string part = rest.back();
        rest.pop_back();
        if (rest.empty() && part != ".." && !to_the_end) {
            walk->last = part;
            return 0;
        }
        result = step(walk, part, &rest, &links, rules, why);
    }
    return result;
}

// Why the last name could not be opened: a link or a special file is refused, not "not found".
int last_refused(const Walk& walk, const std::string& name, std::string* why) {
    const int error = errno;
    struct stat st{};
    if (fstatat(walk.folder, walk.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            *why = name + " is a symbolic link; name the file it leads to";
            return TRUST_REFUSED;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            *why = name + " is not a regular file";
            return TRUST_REFUSED;
        }
    }
    errno = error;
    return unreachable(name, why);
}

int open_last(const std::string& path, int flags, bool folder, const TrustRules& rules, std::string* why) {
    Walk walk;
    int fd = walk_to_last(path, folder, rules, &walk, why);
    if (fd == 0) {
        const std::string name = walk.last == "." ? walk.where : joined(walk.where, walk.last);
        // Non-blocking while judged, so that a FIFO put in its place cannot hold the run.
        const int opened = folder ? O_RDONLY | O_DIRECTORY : flags | O_NONBLOCK;
        fd = openat(walk.folder, walk.last.c_str(), opened | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat st{};
        if (fd < 0)
            fd = last_refused(walk, name, why);
        else if (fstat(fd, &st) != 0)
            fd = unreachable(name, why);
        else if (!folder && !S_ISREG(st.st_mode))
            *why = name + (S_ISDIR(st.st_mode) ? " is a folder, not a file" : " is not a regular file");
        else
            *why = fault_of(st, name, folder, rules);
        if (fd >= 0 && !why->empty()) {
            close(fd);
            fd = TRUST_REFUSED;
        }
        if (fd >= 0 && !folder && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (walk.folder >= 0) close(walk.folder);
    return fd;
}
}  // namespace

int open_trusted(const std::string& path, int flags, const TrustRules& rules, std::string* why) {
    why->clear();
    return open_last(path, flags, false, rules, why);
}

int open_trusted_folder(const std::string& path, const TrustRules& rules, std::string* why) {
    why->clear();
    return open_last(path, 0, true, rules, why);
}
