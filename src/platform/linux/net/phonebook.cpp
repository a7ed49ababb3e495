// src/platform/linux/net/phonebook.cpp — the phone book read, checked line by line, and searched.
#include "platform/linux/net/phonebook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {
constexpr size_t PHONEBOOK_BYTES_MAX = 1 << 20;   // a phone book, not a data file
const char* const DROPPED = " \t-.()";

bool readable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool looks_like_url(const std::string& word) { return word.find("://") != std::string::npos; }

// The URLs at the end of a line, last first; `rest` is left with what comes before them.
std::vector<std::string> trailing_urls(std::string* rest) {
    std::vector<std::string> urls;
    for (;;) {
        size_t end = rest->find_last_not_of(" \t");
        if (end == std::string::npos) break;
        size_t start = rest->find_last_of(" \t", end);
        std::string word = rest->substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
        if (!looks_like_url(word)) break;
        urls.push_back(word);
        rest->erase(start == std::string::npos ? 0 : start);
    }
    return urls;
}

// Why a line is not "NUMBER URL [URL...]"; empty when it is.
std::string line_fault(const std::string& line, PhonebookEntry* entry) {
    std::string rest = line;
    std::vector<std::string> urls = trailing_urls(&rest);
    if (urls.empty()) {
        size_t end = line.find_last_not_of(" \t");
        size_t start = line.find_last_of(" \t", end);
        if (start == std::string::npos) return "expected NUMBER URL";
        return "'" + line.substr(start + 1, end - start) + "' is not tcp://HOST:PORT or tls://HOST:PORT";
    }
    entry->number = phonebook_number(rest);
    if (entry->number.empty()) return "expected NUMBER URL";
    if (entry->number.find_first_of("[]/:") != std::string::npos) return "expected the URLs after the number";
    for (auto url = urls.rbegin(); url != urls.rend(); ++url) {
        NetAddress address;
        if (!parse_net_address(*url, &address)) return "'" + *url + "' is not tcp://HOST:PORT or tls://HOST:PORT";
        entry->addresses.push_back(address);
    }
    return "";
}
}  // namespace

std::string phonebook_number(const std::string& dialled) {
    std::string number;
    for (char c : dialled)
        if (std::strchr(DROPPED, c) == nullptr) number += c;
    return number;
}

bool parse_phonebook(const std::string& text, Phonebook* book, std::string* error) {
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A comment starts at a '#' at the line's start or after a blank.
        for (size_t hash = line.find('#'); hash != std::string::npos; hash = line.find('#', hash + 1)) {
            if (hash == 0 || line[hash - 1] == ' ' || line[hash - 1] == '\t') {
                line.erase(hash);
                break;
            }
        }
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        PhonebookEntry entry;
        std::string fault = line_fault(line, &entry);
        if (fault.empty() && phonebook_find(*book, entry.number) != nullptr) fault = "the number " + entry.number + " is there twice";
        if (!fault.empty()) {
            *error = "line " + std::to_string(number) + ": " + fault;
            return false;
        }
        book->entries.push_back(entry);
    }
    return true;
}

bool load_phonebook(const std::string& path, Phonebook* book, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > PHONEBOOK_BYTES_MAX) {
        *error = path + ": " + (fd < 0 ? std::strerror(errno) : !S_ISREG(st.st_mode) ? "not a regular file" : "too large for a phone book");
        if (fd >= 0) close(fd);
        return false;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = read(fd, &text[0], text.size());
    close(fd);
    if (got < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    text.resize(static_cast<size_t>(got));
    book->path = path;
    if (!parse_phonebook(text, book, error)) {
        *error = path + ":" + error->substr(std::strlen("line "));
        return false;
    }
    return true;
}

std::string default_phonebook_path(std::vector<std::string>* looked_in) {
    std::string config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && *xdg == '/')
        config = xdg;
    else if (home != nullptr && *home != '\0')
        config = std::string(home) + "/.config";
    std::vector<std::string> candidates;
    if (!config.empty()) candidates.push_back(config + "/zantcomm/phonebook");
    candidates.push_back("/etc/zantcomm/phonebook");
    for (const std::string& path : candidates) {
        if (looked_in != nullptr) looked_in->push_back(path);
        if (readable_file(path)) return path;
    }
    return "";
}

const PhonebookEntry* phonebook_find(const Phonebook& book, const std::string& dialled) {
    const std::string wanted = phonebook_number(dialled);
    for (const PhonebookEntry& e : book.entries)
        if (e.number == wanted) return &e;
    return nullptr;
}
