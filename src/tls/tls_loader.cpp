// src/tls/tls_loader.cpp — the program's side of the TLS module: found and loaded once, with
// dlopen(), by the first run step that needs it.
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tls/tls_module.h"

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

// Code that someone else could change is never run: the module must be a plain file of root's
// or this user's that nobody else may write.
bool trusted(const std::string& path, const struct stat& st, std::string* error) {
    if (!S_ISREG(st.st_mode))
        *error = path + " is not a plain file";
    else if (st.st_uid != 0 && st.st_uid != geteuid())
        *error = path + " belongs to another user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        *error = path + " may be written by others than its owner";
    else
        return true;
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
        if (stat(path.c_str(), &st) != 0) continue;
        // The first folder that has the file decides: if this one is refused, the second folder is
        // not tried and the refusal is what the caller reads.
        loaded.module = tls_module_open(path, &loaded.failure);
        return loaded;
    }
    loaded.failure = std::string("the TLS module ") + TLS_MODULE_FILE + " is not installed (looked in " +
                     dir + " and in " + installed + ")";
    return loaded;
}
}  // namespace

const TlsModule* tls_module_open(const std::string& path, std::string* error) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        *error = "the TLS module " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!trusted(path, st, error)) {
        *error = "the TLS module " + *error + "; it was not loaded";
        return nullptr;
    }
    // RTLD_NOW resolves the module's functions here, so a missing OpenSSL symbol is an error with
    // a text now and not a crash at a later call. RTLD_LOCAL keeps its symbols from serving
    // libraries loaded afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = "the TLS module cannot be loaded: " + std::string(why != nullptr ? why : path);
        return nullptr;
    }
    auto entry = reinterpret_cast<const TlsModule* (*)()>(dlsym(handle, TLS_MODULE_ENTRY));
    const TlsModule* module = entry != nullptr ? entry() : nullptr;
    // A table of another size or build may hold its pointers elsewhere or with other signatures,
    // so nothing in it is called before both match.
    if (module == nullptr || module->size != sizeof(TlsModule) || std::strcmp(module->build, ZANTCOMM_VERSION) != 0) {
        *error = "the TLS module " + path + " is not the one built with this zantcomm " ZANTCOMM_VERSION;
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
