// src/tls/tls_loader.cpp — the program's side of the TLS module: found and loaded once, with
// dlopen(), by the first run step that needs it.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tls/tls_module.h"
#include "trust/file_trust.h"

namespace {
// Finds the TLS module's file, checks it and hands out its table of functions. tls_module() runs
// load() once; load() looks beside the executable, then in the installed folder, and passes the
// first file it finds to tls_module_open(). That checks the file's type, owner and write bits
// before dlopen(), and the table's size and build after it. Failures travel back as text, and
// load()'s result is kept for later callers.
std::string executable_dir() {
    char path[PATH_MAX];
    // readlink() writes no terminator, so one byte of the buffer is held back for the '\0' put at
    // path[n].
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash != nullptr) *slash = '\0';
    return path;
}

constexpr size_t NOTES_BYTES_MAX = 4096;     // a module's notes: a build ID and ours
constexpr unsigned PROGRAM_HEADERS_MAX = 64;

template <typename T>
bool read_at(int fd, off_t at, T* into, size_t bytes = sizeof(T)) {
    return pread(fd, into, bytes, at) == static_cast<ssize_t>(bytes);
}

// Whether the notes of one PT_NOTE segment hold this build's identity.
bool notes_name_this_build(const std::vector<char>& notes, size_t align) {
    const char identity[] = TLS_MODULE_IDENTITY;
    auto padded = [align](size_t bytes) { return (bytes + align - 1) / align * align; };
    for (size_t at = 0; at + sizeof(ElfW(Nhdr)) <= notes.size();) {
        ElfW(Nhdr) note;
        std::memcpy(&note, &notes[at], sizeof note);
        const size_t name_at = at + sizeof note;
        const size_t desc_at = name_at + padded(note.n_namesz);
        at = desc_at + padded(note.n_descsz);
        if (note.n_namesz > notes.size() || note.n_descsz > notes.size() || at > notes.size()) return false;
        if (note.n_type == TLS_MODULE_NOTE_TYPE && note.n_namesz == sizeof TLS_MODULE_NOTE_NAME &&
            std::memcmp(&notes[name_at], TLS_MODULE_NOTE_NAME, sizeof TLS_MODULE_NOTE_NAME) == 0)
            return note.n_descsz == sizeof identity && std::memcmp(&notes[desc_at], identity, sizeof identity) == 0;
    }
    return false;
}

// module_built_here: the module names this build in its own note, read from the open file,
// before the loader runs a line of it (constructors run inside dlopen).
bool module_built_here(int fd) {
    ElfW(Ehdr) header;
    if (!read_at(fd, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum > PROGRAM_HEADERS_MAX)
        return false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        if (!read_at(fd, static_cast<off_t>(header.e_phoff + i * sizeof segment), &segment)) return false;
        if (segment.p_type != PT_NOTE || segment.p_filesz > NOTES_BYTES_MAX) continue;
        std::vector<char> notes(segment.p_filesz);
        if (!read_at(fd, static_cast<off_t>(segment.p_offset), notes.data(), notes.size())) return false;
        if (notes_name_this_build(notes, segment.p_align == 8 ? 8 : 4)) return true;
    }
    return false;
}

struct Loaded {
    const TlsModule* module = nullptr;
    std::string failure;
};

Loaded load() {
    Loaded loaded;
    const std::string dir = executable_dir();
    const std::string installed = dir + "/../" ZANTCOMM_MODULE_DIR;
    for (const std::string& folder : {dir, installed}) {
        std::string path = folder + "/" + TLS_MODULE_FILE;
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0) continue;   // a link there is judged, not passed over
        loaded.module = tls_module_open(path, &loaded.failure);
        return loaded;
    }
    loaded.failure = std::string("the TLS module ") + TLS_MODULE_FILE + " is not installed (looked in " +
                     dir + " and in " + installed + ")";
    return loaded;
}
}  // namespace

// trusted_before_loaded: the file is judged, and proved this build's, on the descriptor that
// dlopen() then maps, so nothing swapped in by name between the two is ever run.
const TlsModule* tls_module_open(const std::string& path, std::string* error) {
    std::string why;
    TrustRules rules;
    rules.group_may_write = false;   // code run as root: not even a group of one writes it
    int fd = open_trusted(path, O_RDONLY, rules, &why);
    if (fd < 0) {
        const bool names_it = why.compare(0, path.size(), path) == 0;
        *error = "the TLS module " + (names_it ? why : path + ": " + why) + "; it was not loaded";
        return nullptr;
    }
    const std::string not_ours = "the TLS module " + path + " is not the one built with this zantcomm " ZANTCOMM_VERSION;
    if (!module_built_here(fd)) {
        close(fd);
        *error = not_ours + "; it was not loaded";
        return nullptr;
    }
    void* handle = dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
    close(fd);   // the mapping outlives the descriptor
    if (handle == nullptr) {
        const char* failure = dlerror();
        *error = "the TLS module " + path + " cannot be loaded: " + std::string(failure != nullptr ? failure : "");
        return nullptr;
    }
    auto entry = reinterpret_cast<const TlsModule* (*)()>(dlsym(handle, TLS_MODULE_ENTRY));
    const TlsModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr || module->size != sizeof(TlsModule)) {
        *error = not_ours;
        dlclose(handle);
        return nullptr;
    }
    return module;   // kept for the whole run
}

const TlsModule* tls_module(std::string* error) {
    // A static local is initialised once, even with several threads, and a failure is kept like a
    // success: no later call tries again.
    static const Loaded loaded = load();
    if (loaded.module == nullptr && error != nullptr) *error = loaded.failure;
    return loaded.module;
}

std::unique_ptr<TlsClientContext> TlsClientContext::create(const TlsOptions& options, std::string* error) {
    const TlsModule* module = tls_module(error);
    return module != nullptr ? module->client(options, error) : nullptr;
}
