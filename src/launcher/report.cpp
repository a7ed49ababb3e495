// src/launcher/report.cpp — the JSON report, and its file opened safely.
#include "launcher/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/terminal/cp437.h"

namespace {
// Turns a finished run's record into a JSON object and writes it to a descriptor that was opened
// and checked beforehand. report_open settles the path and hands over an empty file; report_json
// later builds the whole text in memory, passing strings through quoted, which escapes them by
// their encoding; report_write_text then writes it out. The descriptor belongs to the caller from
// report_open until it is given to a write function, which closes it on success and on failure
// alike.
void append_escaped(std::string* out, unsigned char c) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
    *out += escaped;
}

// The length of the well-formed UTF-8 sequence at text[at], or 0.
size_t utf8_sequence(const std::string& text, size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    // A sequence cut off by the end of the text is refused here, so the reads below stay inside
    // the string.
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    // No overlong form, no surrogate, nothing past U+10FFFF.
    unsigned char second = static_cast<unsigned char>(text[at + 1]);
    // The second byte decides these: E0 9F BF would spell U+07FF, which fits in two bytes; ED A0
    // 80 is the surrogate U+D800; F4 90 80 80 is U+110000.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second >= 0x90))
        return 0;
    return length;
}

// A JSON string. A DOS text (the claims file's name, the window's words) is code page 437
// bytes, each written as the character the window shows for it; a Linux text (a target) is
// UTF-8, a byte that is not written as U+FFFD.
enum class Text { dos, linux };
std::string quoted(const std::string& text, Text kind = Text::dos) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size(); ++at) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            append_escaped(&out, c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (kind == Text::dos) {
            append_cp437(&out, c, true);
        } else if (size_t length = utf8_sequence(text, at)) {
            out.append(text, at, length);
            // The loop's own ++at steps over the last byte of the sequence.
            at += length - 1;
        } else {
            // Just this one byte is replaced; the scan resumes at the next, so valid text after a
            // stray byte survives.
            out += "\\ufffd";
        }
    }
    return out + "\"";
}

std::string utc(const struct timespec& t) {
    struct tm parts{};
    gmtime_r(&t.tv_sec, &parts);
    char text[64];
    // The milliseconds are cut, not rounded: 999,999,999 ns gives .999, where rounding would give
    // a four-digit 1000.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(t.tv_nsec / 1000000));
    return text;
}

std::string claims_json(const RunRecord& r) {
    if (r.claims_name.empty()) return "null";
    std::string out = "{\"name\": " + quoted(r.claims_name);
    if (r.claims.read) {
        out += ", \"size\": " + std::to_string(r.claims.size) + ", \"sha256\": " + quoted(r.claims.sha256);
        // A refused file has no count to give, so the line that was refused stands beside a null.
        if (r.claims.refusal == 0)
            out += ", \"claims\": " + std::to_string(r.claims.claims);
        else
            out += ", \"claims\": null, \"refused_line\": " + std::to_string(r.claims.refused_line);
    } else {
        out += ", \"problem\": " + quoted(r.claims.problem);
    }
    return out + "}";
}
}  // namespace

int report_open(const std::string& path, std::string* error) {
    // O_NONBLOCK: a FIFO planted in the file's place must not hold the start up.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = errno == ELOOP ? "is a symbolic link" : std::strerror(errno);
        return -1;
    }
    // A FIFO that has a reader still opens with O_NONBLOCK, so the type is checked too, on the
    // descriptor itself, which a later change of the path can't affect.
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        ::close(fd);
        return -1;
    }
    // Emptied only after the type check, hence no O_TRUNC above. The mode given to open applies
    // just to a file it creates; fchmod covers one that existed.
    if (ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0) {
        *error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string report_json(const RunRecord& r) {
    const RunOutcome& o = r.outcome;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
    char transfer_seconds[32];
    std::snprintf(transfer_seconds, sizeof transfer_seconds, "%.3f", o.transfer_seconds);
    std::string out = "{\n";
    out += "  \"outcome\": " + quoted(o.keyword) + ",\n";
    out += "  \"message\": " + quoted(o.said) + ",\n";
    out += "  \"exit_status\": " + std::to_string(r.exit_status) + ",\n";
    out += "  \"claims_acknowledged\": " + std::to_string(o.acknowledged) + ",\n";
    // An unread or refused file gives null, so that a script doesn't take a meaningless number for
    // a count.
    const bool counted = r.claims.read && r.claims.refusal == 0;
    out += "  \"claims_in_file\": " + (counted ? std::to_string(r.claims.claims) : std::string("null")) + ",\n";
    out += "  \"naks\": " + std::to_string(o.naks) + ",\n";
    out += "  \"invalid_answers\": " + std::to_string(o.invalid_answers) + ",\n";
    out += std::string("  \"manual_disconnect\": ") + (o.manual_disconnect ? "true" : "false") + ",\n";
    out += "  \"started\": " + quoted(utc(r.started)) + ",\n";
    out += "  \"ended\": " + quoted(utc(r.ended)) + ",\n";
    out += std::string("  \"seconds\": ") + seconds + ",\n";
    out += std::string("  \"transfer_seconds\": ") + transfer_seconds + ",\n";
    out += "  \"claims_file\": " + claims_json(r) + ",\n";
    // Port 0 makes both port and target null; port 2 gives "COM2".
    out += "  \"port\": " + (r.port > 0 ? quoted("COM" + std::to_string(r.port)) : std::string("null")) + ",\n";
    out += "  \"target\": " + (r.port > 0 ? quoted(r.target, Text::linux) : std::string("null")) + "\n";
    return out + "}\n";
}

bool report_write(int fd, const RunRecord& record, std::string* error) {
    return report_write_text(fd, report_json(record), error);
}

bool report_write_text(int fd, const std::string& text, std::string* error) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // EINVAL means that this kind of file can't be synced at all, which is not a lost write.
    if (fsync(fd) != 0 && errno != EINVAL) {
        *error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    // close can still report a write error; the comma expression stores it and yields false.
    return ::close(fd) == 0 || (*error = std::strerror(errno), false);
}
