// tests/host/operator_test.cpp — what the operator gives and gets: listener addresses, and the
// export of a call's claims back as the lines they came from.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "host/host_frames.h"
#include "host/main/verbs.h"
#include "host/net/net.h"
#include "support/scratch_dir.h"

namespace {
// Checks listener addresses, the text of an export, and how a store's name is recognised and
// shown. Most export tests build claims in memory with claim() and compare the bytes that
// exported() returns under different choices for repeated lines. The last one goes the whole way
// instead: it writes a call to a store on disk, runs the export verb through host_main and reads
// the file it produced.
TEST(ListenAddress, TakesTcpAndTlsOverIpv4AndIpv6AndRefusesTheRest) {
    // For a refused address only text and ok count; the other fields are fillers that the loop
    // never compares.
    struct Case { const char* text; bool ok; Scheme scheme; const char* host; int port; };
    // The pairs sit on either side of a rule: port 65535 passes and 65536 does not, and ::1 is
    // taken inside brackets but refused without them, where its colons would run into the port's.
    const Case cases[] = {
        {"tcp://127.0.0.1:7000", true, Scheme::tcp, "127.0.0.1", 7000},
        {"tls://0.0.0.0:443", true, Scheme::tls, "0.0.0.0", 443},
        {"tls://[::1]:7001", true, Scheme::tls, "::1", 7001},
        {"tcp://[::]:0", true, Scheme::tcp, "::", 0},
        {"tcp://localhost:65535", true, Scheme::tcp, "localhost", 65535},
        {"tcp://127.0.0.1:65536", false, Scheme::tcp, "", 0},
        {"tcp://127.0.0.1", false, Scheme::tcp, "", 0},
        {"tcp://:7000", false, Scheme::tcp, "", 0},
        {"tcp://::1:7000", false, Scheme::tcp, "", 0},
        {"tcp://[::1]7000", false, Scheme::tcp, "", 0},
        {"tcp://127.0.0.1:70x0", false, Scheme::tcp, "", 0},
        {"udp://127.0.0.1:7000", false, Scheme::tcp, "", 0},
        {"127.0.0.1:7000", false, Scheme::tcp, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ListenTarget target;
        std::string error;
        // An assertion rather than an expectation, since the checks below read target, which means
        // something only after a successful parse.
        ASSERT_EQ(parse_listen(c.text, target, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.text), std::string::npos) << "the error names what was given";
            continue;
        }
        EXPECT_EQ(target.scheme, c.scheme);
        EXPECT_EQ(target.host, c.host);
        EXPECT_EQ(target.port, c.port);
    }
    // Parsing strips the brackets from an IPv6 host, so listen_text has to put them back. It also
    // takes the port as an argument: the address asks for port 0, and the text shows 7123.
    ListenTarget v6;
    std::string error;
    ASSERT_TRUE(parse_listen("tls://[::1]:0", v6, error));
    EXPECT_EQ(listen_text(v6, 7123), "tls://[::1]:7123");
}

// Builds a claim as if the line had arrived in a frame: frame_of pads it with spaces to
// FRAME_DATA_BYTES, and only those data bytes are copied, not the check byte or the CR. The line
// must not be longer than FRAME_DATA_BYTES, or the padding length wraps around. A resubmit_of of 0
// means no earlier call held the line. Call and sequence are left for the caller to set.
ClaimRow claim(const std::string& line, bool resend, int64_t resubmit_of = 0, bool already_received = false) {
    ClaimRow c;
    c.already_received = already_received;
    std::string f = frame_of(line);
    std::memcpy(c.frame.data, f.data(), FRAME_DATA_BYTES);
    c.frame.possible_resend = resend;
    c.resubmit_of_call = resubmit_of;
    return c;
}

std::string exported(const std::vector<ClaimRow>& claims, ResendLines resends, ResendLines resubmitted = ResendLines::mark,
                     ResendLines already_received = ResendLines::mark) {
    return export_text(claims, ExportChoices{resends, resubmitted, already_received});
}

// The padding goes but the spaces inside a line stay, so "A  SMITH  " returns as "A  SMITH", and a
// blank frame returns as an empty line. The byte C9 must pass through unchanged, not be converted
// to another encoding.
TEST(Export, GivesTheLinesBackWithCrLfAndResendsMarkedLeftOutOrKept) {
    const std::vector<ClaimRow> claims = {claim("A  SMITH  ", false), claim("", false), claim("CAF\xC9 2", false),
                                          claim("CAF\xC9 2", true), claim(std::string(110, 'Z'), false)};
    const std::string z(110, 'Z');
    EXPECT_EQ(exported(claims, ResendLines::keep), "A  SMITH\r\n\r\nCAF\xC9 2\r\nCAF\xC9 2\r\n" + z + "\r\n");
    // Only the fourth claim has the resend flag, so one of the two equal lines goes. The flag
    // decides, not a comparison of the text.
    EXPECT_EQ(exported(claims, ResendLines::omit), "A  SMITH\r\n\r\nCAF\xC9 2\r\n" + z + "\r\n");
    EXPECT_EQ(exported(claims, ResendLines::mark),
              "A  SMITH\r\n\r\nCAF\xC9 2\r\n" + std::string(RESEND_MARK) + "CAF\xC9 2\r\n" + z + "\r\n");
}
TEST(Export, ResubmittedLinesMarkedLeftOutOrKeptApartFromResends) {
    // A resubmitted line that is also a possible resend is shown as resubmitted: the earlier
    // call is the stronger claim on it.
    const std::vector<ClaimRow> claims = {claim("OLD", false, 4), claim("OLD", true, 4), claim("NEW", false),
                                          claim("NEW", true)};
    const std::string r = RESUBMITTED_MARK, q = RESEND_MARK;
    // The second OLD is both a resend and resubmitted, yet carries one mark, the resubmitted one.
    EXPECT_EQ(exported(claims, ResendLines::mark), r + "OLD\r\n" + r + "OLD\r\nNEW\r\n" + q + "NEW\r\n");
    EXPECT_EQ(exported(claims, ResendLines::mark, ResendLines::omit), "NEW\r\n" + q + "NEW\r\n");
    EXPECT_EQ(exported(claims, ResendLines::omit, ResendLines::omit), "NEW\r\n");
    EXPECT_EQ(exported(claims, ResendLines::keep, ResendLines::keep), "OLD\r\nOLD\r\nNEW\r\nNEW\r\n");
    // Keeping resubmitted lines does not shield them from the choice for resends: the second OLD
    // is also a resend and is left out, while the first stays.
    EXPECT_EQ(exported(claims, ResendLines::omit, ResendLines::keep), "OLD\r\nNEW\r\n");
}

// A grown file sent again: the lines a complete call holds already are marked, left out or
// kept on their own, apart from those of an unfinished one.
TEST(Export, AlreadyReceivedLinesMarkedLeftOutOrKeptApartFromResubmitted) {
    // HAD has an earlier call and is already received as well, while AGAIN only has an earlier
    // call. That overlap shows which choice wins: with resubmitted lines omitted and already
    // received ones kept, HAD stays and AGAIN goes.
    const std::vector<ClaimRow> claims = {claim("HAD", false, 4, true), claim("AGAIN", false, 5), claim("NEW", false)};
    const std::string a = ALREADY_RECEIVED_MARK, r = RESUBMITTED_MARK;
    const ResendLines mark = ResendLines::mark, omit = ResendLines::omit, keep = ResendLines::keep;
    struct Case { ResendLines resubmitted, already; std::string out; };
    const Case cases[] = {
        {mark, mark, a + "HAD\r\n" + r + "AGAIN\r\nNEW\r\n"},
        {mark, omit, r + "AGAIN\r\nNEW\r\n"},
        {omit, keep, "HAD\r\nNEW\r\n"},
        {keep, omit, "AGAIN\r\nNEW\r\n"},
        {omit, omit, "NEW\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(exported(claims, mark, c.resubmitted, c.already), c.out);
    // Compared as strings, because two equal literals could still have different addresses.
    EXPECT_NE(std::string(ALREADY_RECEIVED_MARK), RESUBMITTED_MARK);
}

TEST(StoreTarget, AUriIsADatabaseAndItsPasswordIsNeverShown) {
    EXPECT_TRUE(is_database_uri("postgresql://u@h/db"));
    EXPECT_TRUE(is_database_uri("postgres://h/db"));
    // The scheme has to open the text; finding it further on is not enough.
    EXPECT_FALSE(is_database_uri("sqlite:postgresql://x"));
    EXPECT_FALSE(is_database_uri("claims.db"));
    EXPECT_EQ(store_shown("postgresql://carrier:s3cret@db:5432/claims?sslmode=require"),
              "postgresql://carrier:***@db:5432/claims?sslmode=require");
    // A password can also stand in the query, where just its value is masked and the parameters
    // around it survive.
    EXPECT_EQ(store_shown("postgres:///claims?host=/run&password=s3cret&user=u"), "postgres:///claims?host=/run&password=***&user=u");
    // A plain path may hold a colon and an at sign, and is shown as it is.
    EXPECT_EQ(store_shown("/var/lib/a:b@c"), "/var/lib/a:b@c");
}

// The verb as the operator types it, with no --resends: a line that may repeat the one above it
// is marked, neither left out nor kept as if it were a claim of its own.
TEST(Export, WithoutResendsTheVerbMarksThem) {
    ScratchDir dir;
    const std::string store_path = dir.file("claims.db"), out = dir.file("call1.txt");
    std::string error;
    {
        // The block closes the store before the verb opens the same file.
        auto store = open_store(StoreOptions{store_path}, error);
        ASSERT_TRUE(store) << error;
        CallRow call;
        call.id = 1;
        call.listener = "tcp://127.0.0.1:7000";
        call.peer = "127.0.0.1:5000";
        call.started = "2026-01-01T00:00:00.000Z";
        std::vector<ClaimRow> claims = {claim("FIRST", false), claim("FIRST", true), claim("SECOND", false)};
        for (size_t i = 0; i < claims.size(); ++i) {
            claims[i].call = 1;
            // Sequences run from 1 in the order of the lines, so the resend directly follows the
            // FIRST it may repeat.
            claims[i].frame.sequence = static_cast<int>(i + 1);
            std::snprintf(claims[i].received, sizeof claims[i].received, "2026-01-01T00:00:01.000Z");
        }
        ASSERT_TRUE(store->write({call}, claims, error)) << error;
    }
    std::vector<std::string> args = {"zantcomm-host", "export", "--call", "1", "--out", out, "--store", store_path};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must outlive the call and not change
    // after this. The null at the end follows the convention for main's argv.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(host_main(static_cast<int>(args.size()), argv.data()), EXIT_OK);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "FIRST\r\n" + std::string(RESEND_MARK) + "FIRST\r\nSECOND\r\n");
}
}  // namespace
