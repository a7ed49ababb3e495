// tests/host/service_test.cpp — the receiver's service-side pieces on their own: the PROXY
// header, the verbs' options and configuration file, the formats a script reads, the log's
// priorities and the service manager's datagram.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "host/main/options.h"
#include "host/metrics/metrics.h"
#include "host/main/verbs.h"
#include "host/net/net.h"
#include "host/net/proxy_protocol.h"
#include "host/serve/log.h"
#include "host/service/notify.h"
#include "host/test_caller.h"

namespace {
// Builds a binary PROXY v2 header: a twelve-byte signature, the command and family bytes, then the
// body's length with the high byte first. The signature holds a NUL, so its size is passed
// explicitly; without it the string would stop after four bytes. A 12-byte body gets the length
// bytes 00 0C.
std::string v2(uint8_t command, uint8_t family, const std::string& body) {
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += static_cast<char>(command);
    h += static_cast<char>(family);
    h += static_cast<char>(body.size() >> 8);
    h += static_cast<char>(body.size() & 0xFF);
    return h + body;
}

// Feeds the header a byte at a time where the parser asks for one, as the socket would.
ProxyRead feed(const std::string& bytes, ProxyHeader& out, std::string& error, size_t& used) {
    used = 0;
    for (;;) {
        // The parser is shown only the first `used` bytes and says through `wanted` how many more
        // it needs. `more` comes back to the caller only when the input has run out, so a
        // truncated header is told apart from an invalid one.
        size_t wanted = 0;
        ProxyRead r = parse_proxy_header(reinterpret_cast<const uint8_t*>(bytes.data()), used, wanted, out, error);
        if (r != ProxyRead::more) return r;
        if (used == bytes.size()) return ProxyRead::more;
        // Growing by no more than the parser asked for makes `used` a record of what it would have
        // taken from a socket, which the caller compares with the header's length.
        used += std::min(wanted, bytes.size() - used);
    }
}

TEST(ProxyHeader, ReadsV1AndV2ExactlyAndRefusesTheRest) {
    const std::string v4_body = std::string("\xC0\x00\x02\x07\x0A\x00\x00\x01", 8) + "\x13\x88\x1B\x59";
    // Two 16-byte addresses and two 2-byte ports make 36. Bytes 32 and 33 are the source port,
    // 0x0102, which is the 258 expected below; the destination stays all zero.
    std::string v6_body(36, '\0');
    v6_body[15] = 1;   // ::1
    v6_body[32] = '\x01';
    v6_body[33] = '\x02';
    // `peer` is empty for a header that carries no caller's address, and null for a refused one,
    // where it is never dereferenced because the loop continues first.
    struct Case { const char* name; std::string bytes; ProxyRead want; const char* peer; };
    const Case cases[] = {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 10.0.0.1 5000 7001\r\n", ProxyRead::done, "192.0.2.7:5000"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 65535 7001\r\n", ProxyRead::done, "[2001:db8::7]:65535"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ProxyRead::done, ""},
        {"v2 TCP4", v2(0x21, 0x11, v4_body), ProxyRead::done, "192.0.2.7:5000"},
        {"v2 TCP6", v2(0x21, 0x21, v6_body), ProxyRead::done, "[::1]:258"},
        {"v2 TCP4 with a TLV after", v2(0x21, 0x11, v4_body + std::string("\x04\x00\x01x", 4)), ProxyRead::done, "192.0.2.7:5000"},
        {"v2 LOCAL (a check)", v2(0x20, 0x00, ""), ProxyRead::done, ""},
        {"no header", "\rLINE 1", ProxyRead::invalid, nullptr},
        {"the program's lone CR, then a frame", "\rA", ProxyRead::invalid, nullptr},
        {"v1 lower case", "proxy TCP4 1.2.3.4 1.2.3.5 1 2\r\n", ProxyRead::invalid, nullptr},
        {"v1 without CR", "PROXY TCP4 192.0.2.7 10.0.0.1 5000 7001\n", ProxyRead::invalid, nullptr},
        {"v1 too few words", "PROXY TCP4 10.0.0.1 10.0.0.2 1234\r\n", ProxyRead::invalid, nullptr},
        {"v1 port too big", "PROXY TCP4 192.0.2.7 10.0.0.1 65536 7001\r\n", ProxyRead::invalid, nullptr},
        {"v1 IPv6 as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", ProxyRead::invalid, nullptr},
        {"v1 longer than 107", "PROXY TCP4 " + std::string(120, '1') + "\r\n", ProxyRead::invalid, nullptr},
        {"v2 version 1", v2(0x11, 0x11, v4_body), ProxyRead::invalid, nullptr},
        {"v2 command 2", v2(0x22, 0x11, v4_body), ProxyRead::invalid, nullptr},
        {"v2 TCP4 too short", v2(0x21, 0x11, v4_body.substr(0, 8)), ProxyRead::invalid, nullptr},
        {"v2 over UDP", v2(0x21, 0x12, v4_body), ProxyRead::invalid, nullptr},
        {"v2 too long", v2(0x21, 0x11, v4_body + std::string(2000, 'x')), ProxyRead::invalid, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyHeader header;
        std::string error;
        size_t used = 0;
        ASSERT_EQ(feed(c.bytes, header, error, used), c.want) << error;
        if (c.want == ProxyRead::invalid) {
            // Finding the prefix at position 0, with the search limited to 0, means the error
            // starts with it.
            EXPECT_EQ(error.rfind("PROXY header: ", 0), 0u) << error;
            continue;
        }
        // This also covers the TLV case: the extra four bytes are counted in the header's length,
        // so they must be consumed even though they don't change the address.
        EXPECT_EQ(used, c.bytes.size()) << "read exactly the header, never a byte of the call";
        EXPECT_EQ(header.local, *c.peer == '\0');
        if (!header.local) {
            EXPECT_EQ(address_text(header.source), c.peer);
        }
    }
}

// Puts the header and 113 bytes of call data into one stream before the reader starts, so a reader
// that fetched ahead would have something to take. What is left in the socket afterwards shows
// exactly where it stopped.
TEST(ProxyHeader, AskedForNoByteBeyondItsEndWhateverFollows) {
    const std::string header = "PROXY TCP4 192.0.2.7 10.0.0.1 5000 7001\r\n";
    const std::string after = "\r" + std::string(112, 'A');
    int pair[2];
    // Non-blocking, so a reader that asks for too much gets an error instead of hanging the test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    ASSERT_EQ(write(pair[1], (header + after).data(), header.size() + after.size()), static_cast<ssize_t>(header.size() + after.size()));
    ProxyHeaderReader reader;
    ProxyHeader out;
    std::string error;
    ASSERT_EQ(reader.advance(pair[0], out, error), ProxyRead::done) << error;
    // Larger than the 113 bytes expected, so header bytes left behind would show up as a higher
    // count, just as swallowed call bytes would show up as a lower one.
    char rest[200];
    EXPECT_EQ(read(pair[0], rest, sizeof rest), static_cast<ssize_t>(after.size())) << "the call's bytes are still the call's";
    EXPECT_EQ(rest[0], '\r');
    // The read above has drained the socket, so once this end closes the next reader meets end of
    // stream with no byte before it.
    close(pair[1]);
    ProxyHeaderReader closed;
    EXPECT_EQ(closed.advance(pair[0], out, error), ProxyRead::closed) << "a close before any byte is a probe";
    close(pair[0]);
}

// The option table the parsing tests share. A null value name marks a switch: the command line
// gives it bare, while the file writes yes or no. `config` is accepted on the command line but
// refused inside a file.
const Verb VERB = {"try", "try [options]", {{"listen", "URL", "where"}, {"store", "FILE", "what"}, {"proxy-protocol", nullptr, "a switch"}, {"config", "FILE", "file"}}};

TEST(Options, EqualsAndSpaceAlikeAndTheCommandLineWinsOverTheFile) {
    TempDir dir;
    std::string path = dir.path + "/try.conf";
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read. It holds a comment, a blank line, padding around a value and a repeated option.
    std::ofstream(path) << "# comment\n\n  listen = tcp://127.0.0.1:1  \nlisten=tcp://127.0.0.1:2\nstore = /var/lib/x.db\nproxy-protocol = yes\n";
    const char* args[] = {"try", "--listen=tcp://127.0.0.1:3", "--config", path.c_str(), nullptr};
    std::vector<Given> line, file;
    // Starts out true so that the check below proves the parser clears it.
    bool help = true;
    std::string error;
    ASSERT_TRUE(parse_options(VERB, 4, const_cast<char**>(args), line, help, error)) << error;
    EXPECT_FALSE(help);
    ASSERT_TRUE(read_config_file(VERB, path, file, error)) << error;
    // The file gives two listeners and the command line one; the result keeps only the latter,
    // while `store` and `proxy-protocol`, given only in the file, survive.
    std::vector<Given> all = command_line_wins(file, line);
    std::vector<std::string> listens;
    for (const Given& g : all)
        if (std::strcmp(g.option_def->name, "listen") == 0) listens.push_back(g.value);
    EXPECT_EQ(listens, std::vector<std::string>{"tcp://127.0.0.1:3"}) << "the command line's listeners replace the file's";
    // Stops the test here if the option is missing, before the next line follows the pointer.
    ASSERT_TRUE(last_given(all, "store"));
    EXPECT_EQ(last_given(all, "store")->value, "/var/lib/x.db");
    EXPECT_EQ(last_given(all, "proxy-protocol")->value, "yes");
}

TEST(Options, UsageErrorsSayWhatWasWrong) {
    struct Case { std::vector<const char*> args; const char* error; };
    const Case cases[] = {
        {{"try", "--nope"}, "unknown option --nope"},
        {{"try", "--listen"}, "--listen needs a value"},
        {{"try", "--proxy-protocol=no"}, "--proxy-protocol takes no value"},
        {{"try", "stray"}, "unexpected argument stray"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<char*> argv;
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        // Ends the array with a null as a real argv does; the count passed to the parser leaves it
        // out.
        argv.push_back(nullptr);
        std::vector<Given> out;
        bool help = false;
        std::string error;
        EXPECT_FALSE(parse_options(VERB, static_cast<int>(c.args.size()), argv.data(), out, help, error));
        EXPECT_EQ(error, c.error);
    }
    TempDir dir;
    struct Line { const char* text; const char* error; };
    const Line lines[] = {{"listen tcp://x:1", ":1: not `option = value`"}, {"config = other", ":1: no option config here"},
                          {"proxy-protocol = maybe", ":1: proxy-protocol is yes or no"}, {"store =", ":1: store needs a value"}};
    for (const Line& l : lines) {
        SCOPED_TRACE(l.text);
        std::ofstream(dir.path + "/bad.conf") << l.text << "\n";
        std::vector<Given> out;
        std::string error;
        EXPECT_FALSE(read_config_file(VERB, dir.path + "/bad.conf", out, error));
        EXPECT_NE(error.find(l.error), std::string::npos) << error;
    }
}

// A reload applies the options it can take live, and names the first it cannot.
TEST(Options, AReloadNamesTheFirstOptionThatChangesOutsideThoseItTakesLive) {
    const OptionDef* listen = &VERB.options[0];
    const OptionDef* store = &VERB.options[1];
    const OptionDef* proxy = &VERB.options[2];
    const std::vector<std::string> live = {"listen"};
    std::vector<Given> now = {{listen, "tcp://127.0.0.1:1"}, {store, "a.db"}};
    struct Case { const char* name; std::vector<Given> next; const char* change; };
    const Case cases[] = {
        {"nothing changed", now, nullptr},
        {"a live option changed, added to", {{listen, "tcp://127.0.0.1:2"}, {listen, "tcp://127.0.0.1:3"}, {store, "a.db"}}, nullptr},
        {"the store changed", {{listen, "tcp://127.0.0.1:1"}, {store, "b.db"}}, "store"},
        {"the store given twice", {{listen, "tcp://127.0.0.1:1"}, {store, "a.db"}, {store, "a.db"}}, "store"},
        {"the store left out", {{listen, "tcp://127.0.0.1:1"}}, "store"},
        {"a switch turned on", {{listen, "tcp://127.0.0.1:1"}, {store, "a.db"}, {proxy, "yes"}}, "proxy-protocol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* change = first_change_but(now, c.next, live);
        EXPECT_EQ(change ? std::string(change) : "none", c.change ? std::string(c.change) : "none");
    }
}

// A configuration that holds a password is refused while anyone but its owner and the service's
// group may read it, with the chmod that mends it; one without a password is nobody's secret.
TEST(Options, APasswordInAFileOthersMayReadIsRefusedWithTheFix) {
    TempDir dir;
    std::string path = dir.path + "/host.conf";
    std::ofstream(path) << "store = postgresql://zc:S3cr3t@db.example/claims\n";
    std::vector<Given> secret, plain;
    std::string error;
    ASSERT_TRUE(read_config_file(VERB, path, secret, error)) << error;
    plain = {Given{&VERB.options[1], "/var/lib/x.db"}};
    // Some other group than the process's own, where this user may give the file one (root may).
    gid_t other = getegid() == 65534 ? 0 : 65534;
    bool other_group = chown(path.c_str(), static_cast<uid_t>(-1), other) == 0;
    struct Case { const char* name; mode_t mode; bool mine; const std::vector<Given>* given; const char* error; };
    const Case cases[] = {
        {"everyone may read", 0644, true, &secret, "every user may read it: chmod o-r "},
        {"the owner alone", 0600, true, &secret, nullptr},
        {"the owner and the process's group", 0640, true, &secret, nullptr},
        {"the owner and some other group", 0640, false, &secret, "its group may read it: chmod g-r "},
        {"no password", 0644, true, &plain, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.mine && !other_group) continue;   // no other group to give the file here
        ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), c.mine ? getegid() : other), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        error.clear();
        bool safe = config_secret_safe(path, *c.given, error);
        EXPECT_EQ(safe, c.error == nullptr) << error;
        if (c.error) {
            EXPECT_NE(error.find(std::string(c.error) + path), std::string::npos) << error;
        }
        EXPECT_EQ(error.find("S3cr3t"), std::string::npos) << "the refusal shows the password";
    }
}

TEST(Formats, TheTableFitsEightyColumnsAndJsonAndCsvKeepEveryByte) {
    CallRow c;
    c.id = 1234567;
    c.peer = "[2001:db8:1234:5678:9abc:def0:1234:5678]:65535";
    c.started = "2026-12-25T10:00:00.123Z";
    c.outcome = Outcome::cut_off;
    c.reason = "said \"no\"\n";
    c.counts = CallCounts{100000, 99999, 123456, 1000};
    c.already_received = 4;
    c.acknowledged_not_stored = 12345;
    for (const std::string& row : {std::string(CALLS_TABLE_HEADER), call_table_row(c)}) {
        SCOPED_TRACE(row);
        EXPECT_LE(row.size() - 1, TABLE_COLUMNS);
        EXPECT_EQ(row.back(), '\n');
    }
    EXPECT_NE(call_table_row(c).find(" cut-off  100000  99999 123k  1k  12k\n"), std::string::npos) << "one word, for awk";
    EXPECT_NE(call_json(c).find("\"already_received\": 4, \"acknowledged_not_stored\": 12345}"), std::string::npos) << call_json(c);
    EXPECT_EQ(call_csv(c).substr(call_csv(c).size() - 10), ",4,12345\r\n") << call_csv(c);
    EXPECT_NE(call_json(c).find("\"reason\": \"said \\\"no\\\"\\u000a\""), std::string::npos) << call_json(c);
    EXPECT_NE(call_csv(c).find(",\"said \"\"no\"\"\n\","), std::string::npos) << call_csv(c);

    ClaimRow claim;
    claim.call = 7;
    claim.frame.sequence = 2;
    claim.unacknowledged = true;   // stored, but its call ended before its ACK went
    claim.resubmit_of_call = 3;    // its call holds it already, in a complete call
    claim.resubmit_of_sequence = 9;
    claim.already_received = true;
    claim.call_acknowledged_not_stored = 5;
    for (int i = 0; i < FRAME_DATA_BYTES; ++i) claim.frame.data[i] = static_cast<uint8_t>(i == 0 ? 0xC9 : i == 1 ? '"' : i == 2 ? 0x01 : 'A');
    std::snprintf(claim.received, sizeof claim.received, "2026-12-25T10:00:01.000Z");
    std::string jsonl = claim_jsonl(claim);
    EXPECT_NE(jsonl.find("\"data\": \"\\u00c9\\\"\\u0001AAA"), std::string::npos) << jsonl;
    EXPECT_NE(jsonl.find("\"unacknowledged\": true, \"resubmit_of\": null, \"already_received_of\": {\"call\": 3, \"sequence\": 9},"
                         " \"call_acknowledged_not_stored\": 5,"),
              std::string::npos) << jsonl;
    EXPECT_EQ(jsonl.back(), '\n');
    std::string csv = claim_csv(claim);
    EXPECT_EQ(csv.find("7,2,2026-12-25T10:00:01.000Z,0,1,,,3,9,5,0,\"\xC3\x89\"\"\x01" "AAA"), 0u) << csv;
    EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");
}

// An accepted time keeps the precision it was given, with a space turned into T and the final Z
// dropped. Half an hour field, a one-digit month and a four-digit fraction are refused.
TEST(Formats, SinceTakesUtcTimesAsFarAsTheyGo) {
    struct Case { const char* text; bool ok; const char* as; };
    const Case cases[] = {
        {"2026-12-25", true, "2026-12-25"},           {"2026-12-25T10:00", true, "2026-12-25T10:00"},
        {"2026-12-25 10:00:00", true, "2026-12-25T10:00:00"}, {"2026-12-25T10:00:00.5Z", true, "2026-12-25T10:00:00.5"},
        {"2026-12-25T1", false, ""},                  {"yesterday", false, ""},
        {"2026-1-25", false, ""},                     {"2026-12-25T10:00:00.1234", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        ASSERT_EQ(since_time(c.text, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.as);
        }
    }
}

TEST(Log, EachLineHasItsPriorityAndLinesBelowTheLevelAreLeftOut) {
    TempDir dir;
    std::string path = dir.path + "/host.log";
    {
        // With the threshold at notice, the warning and the error are kept, while `line`, which
        // logs as info, and the debug entry are dropped. The enclosing block ends the log's life
        // before the file is read back.
        Log log(path, Priority::notice);
        std::string error;
        ASSERT_TRUE(log.open(error)) << error;
        log.at(Priority::warning, "clear %s", "text");
        log.line("an info line");
        log.at(Priority::debug, "a probe");
        // The newline inside the message must come out as a space, so that one entry stays one
        // line.
        log.at(Priority::error, "broken\nin two");
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string lines = text.str();
    EXPECT_NE(lines.find("Z warning clear text\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Z error broken in two\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("info"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("probe"), std::string::npos) << lines;
}

TEST(Notify, OneDatagramToAPathOrAnAbstractSocket) {
    TempDir dir;
    for (std::string name : {dir.path + "/notify", std::string("@zantcomm-notify-test-") + std::to_string(getpid())}) {
        SCOPED_TRACE(name);
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') address.sun_path[0] = '\0';
        socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0) << std::strerror(errno);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_TRUE(notify_service("READY=1"));
        char got[64] = {};
        EXPECT_EQ(recv(fd, got, sizeof got, MSG_DONTWAIT), 7);
        EXPECT_STREQ(got, "READY=1");
        close(fd);
    }
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(notify_service("READY=1")) << "no manager, nothing sent";
}
TEST(Metrics, TheStoresStateFollowsItsCommits) {
    std::string why;
    count_commit(2 * NS_PER_MS, 3, false, "commit failed: disk I/O error");
    EXPECT_FALSE(store_healthy(why));
    EXPECT_EQ(why, "commit failed: disk I/O error");
    EXPECT_NE(metrics_text().find("\nzantcomm_host_store_up 0\n"), std::string::npos);
    count_commit(2 * NS_PER_MS, 3, true, "");
    EXPECT_TRUE(store_healthy(why));
    std::string text = metrics_text();
    EXPECT_NE(text.find("\nzantcomm_host_store_up 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("zantcomm_host_commit_seconds_bucket{le=\"0.0025\"} "), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE zantcomm_host_frames_per_commit histogram\n"), std::string::npos) << text;
}
TEST(ListenAddress, LoopbackIsOnlyThisMachine) {
    struct Case { const char* host; bool loopback; };
    const Case cases[] = {{"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true}, {"localhost", true},
                          {"0.0.0.0", false}, {"::", false}, {"192.0.2.7", false}, {"128.0.0.1", false},
                          {"::ffff:10.0.0.1", false}, {"claims.carrier.example", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(loopback_host(c.host), c.loopback);
    }
}
// serve's options as it would run with `args` after a listener.
bool serve_options_of(const std::vector<const char*>& args, ServeOptions& o, std::string& error) {
    std::vector<const char*> all = {"serve", "--listen", "tcp://127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const char* a : all) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    return serve_options(static_cast<int>(all.size()), argv.data(), o, error);
}

// serve's options as it runs with them: each to its own setting, in its own unit, and the
// combinations that make no sense refused.
TEST(ServeOptions, EachSettingReachesItsOwnFieldInItsOwnUnit) {
    struct Case {
        std::vector<const char*> args;
        std::function<bool(const ServeOptions&)> holds;
        const char* what;
    };
    const Case cases[] = {
        {{"--handshake-timeout", "3"}, [](const ServeOptions& o) { return o.handshake_timeout == 3 * NS_PER_SECOND; }, "seconds"},
        {{"--max-calls-per-peer", "7"}, [](const ServeOptions& o) { return o.most_calls_per_peer == 7 && o.most_calls == 2000; },
         "the share alone"},
        {{"--max-calls", "9"}, [](const ServeOptions& o) { return o.most_calls == 9 && o.most_calls_per_peer == DEFAULT_CALLS_PER_PEER; },
         "the limit alone"},
        {{"--first-byte-timeout", "45"},
         [](const ServeOptions& o) { return o.limits.lone_cr == 45 * NS_PER_SECOND && o.limits.idle == 30 * NS_PER_SECOND; }, "seconds"},
        {{"--idle-timeout", "5"}, [](const ServeOptions& o) { return o.limits.idle == 5 * NS_PER_SECOND && o.limits.lone_cr == LONE_CR_WITHIN; },
         "the idle limit alone"},
        {{}, [](const ServeOptions& o) { return o.limits.lone_cr >= 120 * NS_PER_SECOND && o.handshake_timeout == 10 * NS_PER_SECOND; },
         "defaults that wait out the program's longest pause"},
        {{"--proxy-protocol", "--proxy-from", "10.0.0.0/8,2001:db8::/32", "--peer-prefix6", "48"},
         [](const ServeOptions& o) { return o.proxy_protocol && o.proxy_from.size() == 2 && o.peer_prefix6 == 48; }, "balancers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServeOptions o;
        std::string error;
        ASSERT_TRUE(serve_options_of(c.args, o, error)) << error;
        EXPECT_TRUE(c.holds(o));
    }
    struct Refused { std::vector<const char*> args; const char* error; };
    const Refused refused[] = {
        {{"--proxy-protocol"}, "--proxy-protocol needs --proxy-from"},
        {{"--proxy-from", "10.0.0.0/8"}, "--proxy-from needs --proxy-protocol"},
        {{"--proxy-protocol", "--proxy-from", "10.0.0.0/33"}, "--proxy-from: 10.0.0.0/33: the prefix is 0 to 32 bits"},
        {{"--proxy-protocol", "--proxy-from", "10.0.0.0/8,balancer"}, "--proxy-from: balancer is not ADDR/BITS"},
        {{"--peer-prefix6", "129"}, "--peer-prefix6 takes a whole number from 1 to 128"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.error);
        ServeOptions o;
        std::string error;
        EXPECT_FALSE(serve_options_of(r.args, o, error));
        EXPECT_EQ(error.find(r.error), 0u) << error;
    }
}

sockaddr_storage address_of(const char* text) {
    sockaddr_storage a{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(a).sin_addr) == 1) a.ss_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr) == 1) a.ss_family = AF_INET6;
    return a;
}

// Whom a header is believed from, and whom a share counts: a mapped address is its IPv4 caller.
TEST(ProxyFrom, NetworksHoldTheirAddressesAndMappedOnesAsIPv4) {
    std::vector<Cidr> balancers;
    std::string error;
    ASSERT_TRUE(parse_cidrs("10.1.0.0/16,192.0.2.7,2001:db8:5::/48", balancers, error)) << error;
    struct Case { const char* address; bool held; const char* share; };
    const Case cases[] = {
        {"10.1.200.3", true, "10.1.200.3"},      {"10.2.0.1", false, "10.2.0.1"},
        {"192.0.2.7", true, "192.0.2.7"},        {"192.0.2.8", false, "192.0.2.8"},
        {"::ffff:10.1.0.9", true, "10.1.0.9"},   {"::ffff:192.0.2.8", false, "192.0.2.8"},
        {"2001:db8:5:ffff::1", true, "2001:db8:5:ffff::/64"}, {"2001:db8:6::1", false, "2001:db8:6::/64"},
        {"::10.1.0.9", false, "::/64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(cidrs_hold(balancers, address_of(c.address)), c.held);
        EXPECT_EQ(network_text(address_of(c.address), 64), c.share);
    }
    EXPECT_EQ(network_text(address_of("2001:db8:1:2:3:4:5:6"), 128), "2001:db8:1:2:3:4:5:6/128");
    EXPECT_EQ(network_text(address_of("2001:db8:1:2345:3:4:5:6"), 52), "2001:db8:1:2000::/52");
    std::vector<Cidr> everyone;
    ASSERT_TRUE(parse_cidrs("0.0.0.0/0", everyone, error));
    EXPECT_TRUE(cidrs_hold(everyone, address_of("203.0.113.1")));
    EXPECT_FALSE(cidrs_hold(everyone, address_of("2001:db8::1"))) << "an IPv4 network holds no IPv6 caller";
}
}  // namespace
