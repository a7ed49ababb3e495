// tests/launcher/claims_survey_test.cpp — the claims file counted as the program will send it,
// checked against the plain reading of the format, with the fingerprint of every byte.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "launcher/claims_survey.h"
#include "launcher/sha256.h"
#include "platform/sim/sim_files.h"
#include "support/claims_reading.h"
#include "driver/driver.h"

namespace {
// Feeds fixed and random claims files to ClaimsLines in pieces of different sizes, and compares
// the count, the refused line and the refusal code with set answers or with the separate reading
// in read_claims. count_lines drives the feed, finish and read-out in that order and returns the
// results as a Counted. Refused lines are numbered from 1, with 0 where no line is at fault, and
// claims holds the lines accepted before a refusal. The remaining tests check that survey_claims
// covers the whole file and that Sha256 gives the same digest however its input is split.
struct Counted {
    int claims;
    int refused_line;
    uint8_t refusal;
};

// Fed in pieces of `piece` bytes, as reads of any size may come.
Counted count_lines(const std::string& bytes, size_t piece) {
    ClaimsLines lines;
    for (size_t at = 0; at < bytes.size() && !lines.ended(); at += piece) {
        // The last piece may be short: 10 bytes in pieces of 512 make one feed of 10.
        size_t n = std::min(piece, bytes.size() - at);
        lines.feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), n);
    }
    // Has to come before the results are read: only the end of the input shows that "two" without
    // a CR is an unfinished line and not one still arriving.
    lines.finish();
    return Counted{lines.claims(), lines.refused_line(), lines.refusal()};
}

TEST(ClaimsLines, CountsAndRefusesAsTheProgramChecks) {
    const std::string long_line(111, 'L');
    struct Case { const char* name; std::string bytes; int claims; int refused_line; uint8_t refusal; };
    // The rules at their edges: 110 bytes before the CR pass and 111 are refused; Ctrl-Z ends the
    // file at the start of a line or right after a CR, but is data inside a line. The literals are
    // split after \x1A because a following "a" or "b" would be read as another hex digit.
    const Case cases[] = {
        {"two lines", "one\r\ntwo\r\n", 2, 0, 0},
        {"a Ctrl-Z after the last", "one\r\ntwo\r\n\x1A" "after", 2, 0, 0},
        {"CR and Ctrl-Z", "one\r\x1Atwo\r\n", 1, 0, 0},
        {"a file that ends after a CR", "one\r", 1, 0, 0},
        {"an empty line", "\r\n\r\n", 2, 0, 0},
        {"a Ctrl-Z inside a line is data", "a\x1A" "b\r\n", 1, 0, 0},
        {"exactly 110", std::string(110, 'x') + "\r\n", 1, 0, 0},
        {"no end to the last line", "one\r\ntwo", 1, 2, MSG_CLAIMS_LINE_END},
        {"a byte other than LF after the CR", "one\rXtwo\r\n", 1, 1, MSG_CLAIMS_LINE_END},
        {"the third too long", "a\r\nb\r\n" + long_line + "\r\nc\r\n", 2, 3, MSG_CLAIMS_LINE_TOO_LONG},
        {"a lone Ctrl-Z", "\x1A", 0, 0, MSG_CLAIMS_EMPTY},
        {"empty", "", 0, 0, MSG_CLAIMS_EMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sizes 1 and 2 make the CR and LF of "one\r\n" arrive in separate feeds; 512 hands over
        // each of these files whole.
        for (size_t piece : {size_t{1}, size_t{2}, size_t{512}}) {
            Counted got = count_lines(c.bytes, piece);
            EXPECT_EQ(got.claims, c.claims) << "read " << piece << " at a time";
            EXPECT_EQ(got.refused_line, c.refused_line);
            EXPECT_EQ(got.refusal, c.refusal);
        }
    }
}

// Random files of lines, end marks and stray bytes: the plain reading's claims, or its refusal.
TEST(ClaimsLines, AgreesWithThePlainReadingOnRandomFiles) {
    // The fixed seed gives the same files on every run, so a failure can be repeated.
    std::mt19937 random(17);
    // CR and LF stand twice, so half the draws are line-end bytes and one in eight is a Ctrl-Z.
    const char alphabet[] = {'a', 'b', ' ', '\r', '\n', '\r', '\n', '\x1A'};
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        int length = static_cast<int>(random() % 300);
        for (int i = 0; i < length; ++i) bytes += alphabet[random() % sizeof alphabet];
        // About one file in eight gets a run longer than the 110-byte limit, which the draws above
        // would hardly ever produce. The + 1 allows insertion at the very end and avoids a modulo
        // by zero for an empty file.
        if (random() % 8 == 0) bytes.insert(random() % (bytes.size() + 1), std::string(120, 'z'));
        ClaimsReading plain = read_claims(bytes);
        // The piece size runs from 1 to 600; a size of 0 would never advance.
        Counted got = count_lines(bytes, 1 + random() % 600);
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_EQ(got.refusal, plain.refused ? plain.message : 0);
        if (!plain.refused) {
            EXPECT_EQ(got.claims, static_cast<int>(plain.records.size()));
        }
    }
}

TEST(ClaimsSurvey, SizeAndFingerprintCoverTheWholeFile) {
    SimFiles files;
    // Two claims but 2011 bytes: 5 + 5 + 1 + 2000. Stopping at the Ctrl-Z would get the claims
    // right and both the size and the digest wrong.
    std::string bytes = "one\r\ntwo\r\n\x1A" + std::string(2000, 'x');   // bytes after the end mark
    files.add("CLAIMS.TXT", bytes);
    ClaimsSurvey survey = survey_claims(files, "CLAIMS.TXT");
    ASSERT_TRUE(survey.read);
    EXPECT_EQ(survey.claims, 2);
    EXPECT_EQ(survey.size, bytes.size());
    Sha256 whole;
    whole.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(survey.sha256, whole.hex());

    EXPECT_FALSE(survey_claims(files, "MISSING.TXT").read);
    EXPECT_FALSE(survey_claims(files, "").read);
    FileFault fault;
    fault.name = "CLAIMS.TXT";
    fault.times = 1000;
    fault.error = DeviceError{11, true, 2};
    files.inject(fault);
    EXPECT_FALSE(survey_claims(files, "CLAIMS.TXT").read) << "a device error is said, not taken for the end";
}

TEST(Sha256, KnownDigests) {
    struct Case { std::string message; const char* digest; };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // SHA-256 works in 64-byte blocks: 63 leaves a block part-filled between calls and 64
        // fills one exactly. The 56-byte message also needs a second block, as its padding byte
        // and 8-byte length no longer fit in the first.
        for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000000}}) {
            // Spares a million one-byte updates for the longest message.
            if (piece == 1 && c.message.size() > 1000) continue;
            Sha256 hash;
            for (size_t at = 0; at < c.message.size(); at += piece)
                hash.update(reinterpret_cast<const uint8_t*>(c.message.data() + at), std::min(piece, c.message.size() - at));
            EXPECT_EQ(hash.hex(), c.digest) << c.message.size() << " bytes, " << piece << " at a time";
        }
    }
}
}  // namespace
