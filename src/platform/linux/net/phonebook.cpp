// src/platform/linux/net/phonebook.cpp — the phone book read, checked line by line, and searched.
#include "platform/linux/net/phonebook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "trust/file_trust.h"

namespace {
constexpr size_t PHONEBOOK_BYTES_MAX = 1 << 20;   // a phone book, not a data file
// Blanks and punctuation, and the dial modifiers a modem acts on without dialling them: pause,
// wait for a dial tone, for silence, flash, back to command mode, tone and pulse.
const char* const DROPPED = " \t-.(),Ww@!;TtPp";
// What the modem's 40-character command line holds after ATDT.
constexpr size_t DIALLED_DIGITS_MAX = 36;
const std::string UTF8_BOM = "\xEF\xBB\xBF";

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
    if (entry->number.size() > DIALLED_DIGITS_MAX)
        return "the number has " + std::to_string(entry->number.size()) + " digits; a modem dials at most " +
               std::to_string(DIALLED_DIGITS_MAX);
    if (entry->number.find_first_of("[]/:") != std::string::npos) return "expected the URLs after the number";
    for (auto url = urls.rbegin(); url != urls.rend(); ++url) {
        NetAddress address;
        if (!parse_net_address(*url, &address)) return "'" + *url + "' is not tcp://HOST:PORT or tls://HOST:PORT";
        entry->addresses.push_back(address);
    }
    return "";
}

// The next line of `text` from `*at`, which moves past its end: LF, CR LF or a lone CR.
bool next_line(const std::string& text, size_t* at, std::string* line) {
    if (*at >= text.size()) return false;
    size_t end = text.find_first_of("\r\n", *at);
    if (end == std::string::npos) end = text.size();
    *line = text.substr(*at, end - *at);
    *at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    return true;
}

// Why `text` is no text a phone book could be written in; "" when it could be.
std::string encoding_fault(const std::string& text) {
    if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0)
        return "line 1: UTF-16 text; save the phone book as UTF-8";
    size_t nul = text.find('\0');
    if (nul == std::string::npos) return "";
    return "line " + std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<long>(nul), '\n')) +
           ": a NUL byte; a phone book is text";
}
}  // namespace

std::string phonebook_number(const std::string& dialled) {
    std::string number;
    for (char c : dialled)
        if (std::strchr(DROPPED, c) == nullptr) number += c;
    return number;
}

bool parse_phonebook(const std::string& text, Phonebook* book, std::string* error) {
    *error = encoding_fault(text);
    if (!error->empty()) return false;
    size_t at = text.compare(0, UTF8_BOM.size(), UTF8_BOM) == 0 ? UTF8_BOM.size() : 0;
    std::string line;
    for (int number = 1; next_line(text, &at, &line); ++number) {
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
    // The book decides where the claims go: what is read is what only its owner and root wrote.
    std::string why;
    int fd = open_trusted(path, O_RDONLY, TrustRules{}, &why);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) > PHONEBOOK_BYTES_MAX) {
        *error = fd == TRUST_REFUSED ? path + ": refused: " + why
                 : fd < 0            ? why
                                     : path + ": too large for a phone book";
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
