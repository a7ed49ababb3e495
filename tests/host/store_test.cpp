// tests/host/store_test.cpp — the embedded store: what it keeps, how privately, and that a
// transaction the disk refused keeps nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/full_disk.h"
#include "host/host_frames.h"
#include "host/main/verbs.h"
#include "host/store/store.h"

namespace {
// A fresh directory for one test, removed with all it holds when the test's scope ends. The tests
// declare it ahead of the store, so the store is destroyed, and its files closed, before the
// directory goes.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the unique name over the X's in place, so this has to be a writable
        // array, not a pointer to a literal.
        char pattern[] = "/tmp/zantcomm-host-store-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        // The overload taking an error code does not throw on a failed removal; an exception
        // leaving a destructor would end the whole run.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// A call as it stands while still up: the outcome is left at CallRow's default, which
// close_abandoned counts as open. Tests that need an ended call set the outcome themselves.
CallRow call_row(int64_t id) {
    CallRow c;
    c.id = id;
    c.listener = "tcp://127.0.0.1:7000";
    c.peer = "127.0.0.1:5000";
    c.started = "2026-01-01T00:00:00.000Z";
    return c;
}

// Takes the data and the check byte from one frame built by frame_of, so the two agree; the first
// test recomputes the LRC from the stored data and compares.
ClaimRow claim_row(int64_t call, int sequence, const std::string& line, bool resend = false) {
    ClaimRow c;
    c.call = call;
    std::string f = frame_of(line);
    c.frame.sequence = sequence;
    // The data field is copied at its full width, not at the line's length, which is why the tests
    // compare only the leading characters of what comes back.
    std::memcpy(c.frame.data, f.data(), FRAME_DATA_BYTES);
    c.frame.lrc = static_cast<uint8_t>(f[FRAME_LRC_AT]);
    c.frame.possible_resend = resend;
    std::snprintf(c.received, sizeof c.received, "2026-01-01T00:00:01.000Z");
    return c;
}

// Reads through the store under test and gives each claim's whole data field, its length passed
// explicitly so that a zero byte would not cut it short. EXPECT rather than ASSERT, as gtest's
// ASSERT macros return without a value and so do not compile in a function that returns one.
std::vector<std::string> lines_of(Store& store, int64_t call) {
    std::vector<ClaimRow> rows;
    std::string error;
    EXPECT_TRUE(store.claims(call, rows, error)) << error;
    std::vector<std::string> out;
    for (const ClaimRow& r : rows) out.emplace_back(reinterpret_cast<const char*>(r.frame.data), FRAME_DATA_BYTES);
    return out;
}

TEST(SqliteStore, KeepsCallsAndClaimsInAPrivateFile) {
    TempDir dir;
    std::string path = dir.path + "/claims.db";
    std::string error;
    {
        // This receiver lives only to the end of the block: it has to be gone before the next
        // serving open below, since a store admits one receiver at a time.
        auto store = open_store(StoreOptions{path}, error);
        ASSERT_TRUE(store) << error;
        CallRow c = call_row(1);
        c.subject = "CN=practice 7";
        ASSERT_TRUE(store->write({c}, {claim_row(1, 1, "FIRST"), claim_row(1, 2, "FIRST", true)}, error)) << error;
        c.ended = "2026-01-01T00:00:09.000Z";
        c.outcome = Outcome::complete;
        c.reason = "EOT";
        c.counts = CallCounts{3, 2, 1, 1};
        // The same id written again updates the row instead of adding one: below there is a single
        // call, with the outcome and counts of this second write.
        ASSERT_TRUE(store->write({c}, {}, error)) << error;
    }
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "claims are patients' data";

    // Opened with serving false, as a reader, and kept open through the block below, so a receiver
    // has to start beside it.
    auto store = open_store(StoreOptions{path, false}, error);
    ASSERT_TRUE(store) << error;
    {
        auto serving = open_store(StoreOptions{path}, error);
        ASSERT_TRUE(serving) << "a reader does not keep a receiver out: " << error;
        EXPECT_EQ(serving->next_call_id(), 2) << "numbers go on from the file's";
        // Refused because `serving` is still alive in this scope; the reader opened above is not
        // what keeps it out.
        EXPECT_FALSE(open_store(StoreOptions{path}, error)) << "two receivers on one store";
        EXPECT_NE(error.find("another receiver"), std::string::npos) << error;
    }
    std::vector<CallRow> calls;
    ASSERT_TRUE(store->calls(calls, error));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, Outcome::complete);
    EXPECT_EQ(calls[0].subject, "CN=practice 7");
    EXPECT_EQ(calls[0].counts.resends, 1);
    std::vector<ClaimRow> claims;
    ASSERT_TRUE(store->claims(1, claims, error));
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_FALSE(claims[0].frame.possible_resend);
    EXPECT_TRUE(claims[1].frame.possible_resend);
    EXPECT_EQ(claims[1].frame.lrc, lrc_of(claims[1].frame.data));
}

// Each case commits one claim, makes the disk refuse a batch of two, lifts the fault and writes
// again. The refused batch used sequences 2 and 3 and the next write takes 2 again, so exactly
// KEPT and AFTER may be in the file at the end.
TEST(SqliteStore, ATransactionTheDiskRefusedKeepsNothingOfIt) {
    full_disk::install();
    struct Case { const char* name; bool no_space; bool sync_fails; };
    const Case cases[] = {{"the disk is full", true, false}, {"the sync fails", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.path + "/claims.db";
        std::string error;
        full_disk::install();
        // The store is opened on full_disk by name, so the faults set below reach its writes; the
        // later reader uses the ordinary file access.
        auto store = open_store(StoreOptions{path, true, full_disk::NAME}, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->write({call_row(1)}, {claim_row(1, 1, "KEPT")}, error)) << error;
        // The fault is set only now, after the open and the first commit, so that KEPT is on the
        // disk before anything is refused.
        if (c.no_space) full_disk::budget = 0;
        full_disk::sync_fails = c.sync_fails;
        EXPECT_FALSE(store->write({}, {claim_row(1, 2, "REFUSED"), claim_row(1, 3, "REFUSED TOO")}, error));
        EXPECT_FALSE(error.empty());
        full_disk::install();   // space again: the store goes on
        ASSERT_TRUE(store->write({}, {claim_row(1, 2, "AFTER")}, error)) << error;
        // Closed before the file is opened again, so the lines compared come from what reached the
        // file and not from this store's memory.
        store.reset();
        auto again = open_store(StoreOptions{path, false}, error);
        ASSERT_TRUE(again) << error;
        std::vector<std::string> lines = lines_of(*again, 1);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].substr(0, 4), "KEPT");
        EXPECT_EQ(lines[1].substr(0, 5), "AFTER");
    }
}

// SQL run on the store's file through a connection of its own, as an operator's tool would.
void run_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT returns from this helper alone; the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* message = nullptr;
    // SQLite sets the message only on an error, hence the null check: streaming a null char
    // pointer is undefined. The text is SQLite's allocation, so sqlite3_free releases it, and that
    // accepts null.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// The RAISE forms fail in different ways. ABORT and FAIL give the statement an error but leave the
// transaction open with its earlier rows, so the store has to roll back itself. IGNORE skips the
// row and reports success, so the store has to notice that nothing was inserted.
TEST(SqliteStore, AnInsertRefusedInTheMiddleOfABatchKeepsNothingOfTheBatch) {
    struct Case { const char* name; const char* table; const char* raise; };
    const Case cases[] = {
        {"a trigger aborts the claim", "claims", "RAISE(ABORT, 'refused')"},
        {"a trigger fails the claim", "claims", "RAISE(FAIL, 'refused')"},
        {"a trigger drops the claim without an error", "claims", "RAISE(IGNORE)"},
        {"a trigger drops the call's row without an error", "calls", "RAISE(IGNORE)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.path + "/claims.db";
        std::string error;
        auto store = open_store(StoreOptions{path}, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->write({call_row(1)}, {claim_row(1, 1, "KEPT")}, error)) << error;
        // Sequence 3 is the middle of the batch 2, 3, 4: one claim has gone in before the refusal
        // and one is still to come. Call 1 already has its row, so the last case relies on the
        // store writing a call again through an INSERT, which fires the trigger too.
        const std::string when = std::string(c.table) == "claims" ? "NEW.sequence = 3" : "NEW.id = 1";
        run_sql(path, std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.table + " WHEN " + when +
                          " BEGIN SELECT " + c.raise + "; END;");
        // Counts unlike those already stored, so a call row updated by the refused batch would
        // show as 4 acknowledged instead of 0.
        CallRow counted = call_row(1);
        counted.counts = CallCounts{4, 4, 0, 0};
        EXPECT_FALSE(store->write({counted}, {claim_row(1, 2, "SECOND"), claim_row(1, 3, "THIRD"), claim_row(1, 4, "FOURTH")},
                                  error))
            << "an ACK for a claim not stored";
        EXPECT_FALSE(error.empty());
        // SQLite lets one connection write at a time, so this statement from a second connection
        // would also fail if the store had left the refused transaction open.
        run_sql(path, "DROP TRIGGER refuse");
        // Read through the same store, not a reopened one: a connection sees its own uncommitted
        // rows, so leftovers of the batch would appear here.
        std::vector<std::string> lines = lines_of(*store, 1);
        ASSERT_EQ(lines.size(), 1u) << "nothing of the refused batch";
        EXPECT_EQ(lines[0].substr(0, 4), "KEPT");
        std::vector<CallRow> calls;
        ASSERT_TRUE(store->calls(calls, error)) << error;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].counts.acknowledged, 0) << "the call's counts of the refused batch";
        ASSERT_TRUE(store->write({}, {claim_row(1, 2, "AFTER")}, error)) << "the store goes on: " << error;
    }
}

// Call 1 is already complete and call 2 is as call_row leaves it, so one call is cut off, the
// count returned is 1, and its end is the time passed in.
TEST(SqliteStore, CallsLeftOpenByAStoppedReceiverAreCutOff) {
    TempDir dir;
    std::string error;
    auto store = open_store(StoreOptions{dir.path + "/claims.db"}, error);
    ASSERT_TRUE(store) << error;
    CallRow done = call_row(1);
    done.outcome = Outcome::complete;
    ASSERT_TRUE(store->write({done, call_row(2)}, {}, error));
    EXPECT_EQ(store->close_abandoned("2026-01-02T00:00:00.000Z", error), 1);
    std::vector<CallRow> calls;
    ASSERT_TRUE(store->calls(calls, error));
    EXPECT_EQ(calls[0].outcome, Outcome::complete);
    EXPECT_EQ(calls[1].outcome, Outcome::cut_off);
    EXPECT_EQ(calls[1].ended, "2026-01-02T00:00:00.000Z");
}
// A file from before the version table gets the new columns and keeps its calls; a file of a
// version this receiver does not know is refused, not written.
TEST(SqliteStore, AnOlderFileIsBroughtUpToDateAndANewerOneRefused) {
    TempDir dir;
    std::string path = dir.path + "/claims.db";
    // This connection makes the old file and stays open while the store upgrades it; it is needed
    // again to change the version.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* before =
        "CREATE TABLE calls (id INTEGER PRIMARY KEY, listener TEXT NOT NULL, peer TEXT NOT NULL, tls_subject TEXT,"
        " started TEXT NOT NULL, ended TEXT, outcome TEXT NOT NULL, reason TEXT, frames INTEGER NOT NULL,"
        " acknowledged INTEGER NOT NULL, naks INTEGER NOT NULL, possible_resends INTEGER NOT NULL);"
        "CREATE TABLE claims (call INTEGER NOT NULL, sequence INTEGER NOT NULL, data BLOB NOT NULL, lrc INTEGER NOT NULL,"
        " received TEXT NOT NULL, possible_resend INTEGER NOT NULL, PRIMARY KEY (call, sequence)) WITHOUT ROWID;"
        "INSERT INTO calls VALUES (7, 'tcp://0.0.0.0:1', '10.0.0.1:2', NULL, '2026-01-01T00:00:00.000Z', NULL,"
        " 'complete', 'EOT', 1, 1, 0, 0);";
    ASSERT_EQ(sqlite3_exec(db, before, nullptr, nullptr, nullptr), SQLITE_OK);
    std::string error;
    {
        auto store = open_store(StoreOptions{path}, error);
        ASSERT_TRUE(store) << error;
        // The old file's one call has id 7, so numbering goes on at 8.
        EXPECT_EQ(store->next_call_id(), 8);
        ASSERT_TRUE(store->write({call_row(8)}, {claim_row(8, 1, "AFTER")}, error)) << error;
        std::vector<CallRow> calls;
        ASSERT_TRUE(store->calls(calls, error)) << error;
        EXPECT_EQ(calls.size(), 2u);
    }
    // This also shows that the upgrade made the version table: the old file had none, and an
    // UPDATE of a missing table is an error.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // A receiver and a reader are both turned away, and the error has to name the version found.
    for (bool serving : {true, false}) {
        EXPECT_FALSE(open_store(StoreOptions{path, serving}, error));
        EXPECT_NE(error.find("version 99"), std::string::npos) << error;
    }
}
// A file as the receiver of version 1 wrote it: its tables and indexes, a complete call of two
// claims and a cut one whose claim was a resubmission of neither.
const char* const VERSION_1_FILE =
    "CREATE TABLE calls (id INTEGER PRIMARY KEY, listener TEXT NOT NULL, peer TEXT NOT NULL, tls_subject TEXT,"
    " started TEXT NOT NULL, ended TEXT, outcome TEXT NOT NULL, reason TEXT, frames INTEGER NOT NULL,"
    " acknowledged INTEGER NOT NULL, naks INTEGER NOT NULL, possible_resends INTEGER NOT NULL, receiver TEXT, caller TEXT);"
    "CREATE TABLE claims (call INTEGER NOT NULL, sequence INTEGER NOT NULL, data BLOB NOT NULL, lrc INTEGER NOT NULL,"
    " received TEXT NOT NULL, possible_resend INTEGER NOT NULL, resubmit_of_call INTEGER, resubmit_of_sequence INTEGER,"
    " caller TEXT, PRIMARY KEY (call, sequence)) WITHOUT ROWID;"
    "CREATE INDEX claims_by_caller ON claims (caller, data);"
    "CREATE INDEX calls_by_caller ON calls (caller);"
    "CREATE TABLE schema_version (version INTEGER NOT NULL);"
    "INSERT INTO schema_version VALUES (1);"
    "INSERT INTO calls VALUES (1, 'tcp://0.0.0.0:7000', '10.0.0.1:5000', NULL, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-3 minutes'),"
    " strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 minutes'), 'cut off', 'idle', 2, 2, 1, 0, 'north', 'address 10.0.0.1');"
    "INSERT INTO calls VALUES (2, 'tcp://0.0.0.0:7000', '10.0.0.1:5001', NULL, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 minutes'),"
    " strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'complete', 'EOT', 3, 3, 0, 1, 'north', 'address 10.0.0.1');";

TEST(SqliteStore, AFileOfVersionOneIsBroughtUpToDateAndExportsTheSameLines) {
    TempDir dir;
    std::string path = dir.path + "/claims.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, VERSION_1_FILE, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // The last number is the sequence in call 1 that the claim repeats, 0 for none. So call 2
    // sends ONE and TWO again, and its third row is a possible resend of TWO with no link to the
    // earlier call.
    const struct { int call, sequence; const char* line; int resend; int resubmit_of_sequence; } rows[] = {
        {1, 1, "ONE", 0, 0}, {1, 2, "TWO", 0, 0}, {2, 1, "ONE", 0, 1}, {2, 2, "TWO", 0, 2}, {2, 3, "TWO", 1, 0},
    };
    for (const auto& r : rows) {
        sqlite3_stmt* s = nullptr;
        // The numbered parameters let the received time, ?7, stand fifth among the values, and the
        // binds below come in any order. The LRC is a plain 0.
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO claims VALUES (?1, ?2, ?3, 0, ?7, ?4, ?5, ?6, 'address 10.0.0.1')", -1, &s,
                                     nullptr), SQLITE_OK);
        std::string received = utc_text_before(90);   // during the calls, within the resubmission window
        sqlite3_bind_text(s, 7, received.c_str(), -1, SQLITE_TRANSIENT);
        std::string f = frame_of(r.line);
        sqlite3_bind_int(s, 1, r.call);
        sqlite3_bind_int(s, 2, r.sequence);
        sqlite3_bind_blob(s, 3, f.data(), FRAME_DATA_BYTES, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 4, r.resend);
        // Parameters left unbound are NULL, so a row without an earlier claim stores NULL in both
        // columns. The comma keeps both binds under the one condition.
        if (r.resubmit_of_sequence) sqlite3_bind_int(s, 5, 1), sqlite3_bind_int(s, 6, r.resubmit_of_sequence);
        ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    std::string error;
    // This has to come before the serving open below: that one upgrades the file, and a reader
    // would then have no reason to refuse it.
    EXPECT_FALSE(open_store(StoreOptions{path, false}, error)) << "the operator's verbs do not write it";
    EXPECT_NE(error.find("older"), std::string::npos) << error;
    auto store = open_store(StoreOptions{path}, error);
    ASSERT_TRUE(store) << error;
    std::vector<ClaimRow> claims;
    ASSERT_TRUE(store->claims(2, claims, error)) << error;
    // The two claims linked to call 1 are exported with =, the one flagged as a possible resend
    // with ?.
    EXPECT_EQ(export_text(claims, ExportChoices{}), "= ONE\r\n= TWO\r\n? TWO\r\n");
    ASSERT_EQ(claims.size(), 3u);
    EXPECT_EQ(claims[1].resubmit_of_call, 1);
    EXPECT_EQ(claims[1].resubmit_of_sequence, 2);
    EXPECT_TRUE(claims[2].frame.possible_resend);
    std::vector<CallRow> calls;
    ASSERT_TRUE(store->calls(calls, error)) << error;
    ASSERT_EQ(calls.size(), 2u);
    // The old calls table has no column for this, so the number has to come from the claims: ONE
    // and TWO of call 2 carry a link, the third claim does not.
    EXPECT_EQ(calls[1].resubmitted, 2);
    EXPECT_EQ(calls[1].acknowledged_not_stored, 0);
    EXPECT_EQ(calls[1].receiver, "north");
    EXPECT_EQ(calls[1].counts.resends, 1);
    // Matched as before against what the old file holds: the complete call has it already.
    CallRow next = call_row(3);
    // The old calls' address with a new port. The peer that call_row sets is another address, and
    // the claim would not be matched with theirs.
    next.peer = "10.0.0.1:5002";
    ASSERT_TRUE(store->write({next}, {claim_row(3, 1, "TWO")}, error)) << error;
    // The vector still holds call 2's three rows; emptied, so that the size checked below is call
    // 3's alone.
    claims.clear();
    ASSERT_TRUE(store->claims(3, claims, error)) << error;
    ASSERT_EQ(claims.size(), 1u);
    // TWO is in the old file three times: call 1 sequence 2, call 2 sequence 2 and call 2 sequence
    // 3. The match expected is the later call's, at its first sending and not at the resend.
    EXPECT_EQ(claims[0].resubmit_of_call, 2);
    EXPECT_EQ(claims[0].resubmit_of_sequence, 2);
    EXPECT_TRUE(claims[0].already_received);
}

// What a reader gets from the copy at `path` in a folder it cannot write: "refused: ERROR" or
// "calls: N". Root writes any folder, so as root the read is made by nobody, whom the copy is
// given to.
std::string read_from_unwritable_folder(const std::string& folder, const std::string& path) {
    constexpr uid_t NOBODY = 65534;
    bool root = geteuid() == 0;
    if (root) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            EXPECT_EQ(chown(entry.path().c_str(), NOBODY, NOBODY), 0);
        }
        EXPECT_EQ(chown(folder.c_str(), NOBODY, NOBODY), 0);
    }
    // The owner may list the folder and open files in it, but not create any. The ownership has
    // been handed over by now, so this binds the user the child becomes.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    // The read needs a process of its own because giving up root cannot be undone. Its result
    // comes back as text through the pipe, since a gtest failure recorded in the child would never
    // reach the parent.
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (root && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(1);
        std::string error, said;
        auto reader = open_store(StoreOptions{path, false}, error);
        std::vector<CallRow> calls;
        if (!reader) said = "refused: " + error;
        else if (!reader->calls(calls, error)) said = "refused: " + error;
        else said = "calls: " + std::to_string(calls.size());
        ssize_t written = write(out[1], said.data(), said.size());
        // _exit skips the exit handlers and buffered output inherited from the test process, which
        // would otherwise run or be written twice.
        _exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    // While the parent holds this end open the pipe never reports its end, and the loop below
    // would wait for ever.
    close(out[1]);
    std::string said;
    char buffer[512];
    // Read to the end before waiting for the child: a child blocked on a full pipe would never
    // exit.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Entries cannot be removed from a folder without write permission, so it is given back for
    // TempDir's cleanup.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return said;
}

// A copy taken of a store while it was served holds its latest commits in the -wal beside it;
// in a folder the reader cannot write (no -shm can be made there), reading the main file alone
// would give an older store as if it were whole.
TEST(SqliteStore, ACopyWhoseWalHoldsCommitsIsReadWithThemOrRefused) {
    TempDir dir;
    std::string path = dir.path + "/claims.db", folder = dir.path + "/copy";
    std::string error;
    // Kept open while the copy is taken: when the last connection closes, SQLite normally moves
    // the log into the main file and deletes it, and no -wal would be left to copy.
    auto store = open_store(StoreOptions{path}, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->write({call_row(1)}, {claim_row(1, 1, "IN THE WAL")}, error)) << error;
    std::filesystem::create_directory(folder);
    // mkdtemp makes a directory only its owner can enter; when the child reads as another user it
    // needs search permission here to reach the copy below.
    std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    for (const char* suffix : {"", "-wal"}) std::filesystem::copy_file(path + suffix, folder + "/claims.db" + suffix);
    ASSERT_GT(std::filesystem::file_size(folder + "/claims.db-wal"), 0u);
    std::string said = read_from_unwritable_folder(folder, folder + "/claims.db");
    // Two answers pass: a refusal that names the -wal, or a read that includes its one call.
    // "calls: 0" would be the older state passed off as whole.
    if (said.rfind("refused: ", 0) == 0) EXPECT_NE(said.find("-wal holds commits"), std::string::npos) << said;
    else EXPECT_EQ(said, "calls: 1") << "read without the -wal's commits";
}

std::string journal_mode(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    std::string mode;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        mode = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    // The column's text belongs to the statement, so it has been copied into `mode` before this
    // frees it.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return mode;
}

TEST(SqliteStore, ReadsStreamFilteredAndABackupIsAPrivateWholeFileTheReadersLeaveAlone) {
    TempDir dir;
    std::string path = dir.path + "/claims.db", copy = dir.path + "/copy.db";
    std::string error;
    auto store = open_store(StoreOptions{path}, error);
    ASSERT_TRUE(store) << error;
    CallRow early = call_row(1), late = call_row(2);
    early.outcome = Outcome::complete;
    late.started = "2026-06-01T00:00:00.000Z";
    ASSERT_TRUE(store->write({early, late}, {claim_row(1, 1, "ONE"), claim_row(2, 1, "TWO"), claim_row(2, 2, "THREE")}, error)) << error;

    ASSERT_TRUE(backup_sqlite_store(path, copy, error)) << error;   // the store still open and served
    struct stat st{};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // In this mode SQLite keeps no -wal or -shm beside the file, so the copy can be moved as a
    // single file.
    EXPECT_EQ(journal_mode(copy), "delete") << "one file that stands alone";
    auto reader = open_store(StoreOptions{copy, false}, error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(journal_mode(copy), "delete") << "a reader changed the copy's journal mode";

    struct Case { const char* name; CallFilter filter; std::vector<int64_t> ids; };
    CallFilter since, complete;
    // A bare month is enough as a bound: in text order 2026-01-01T... comes before 2026-03 and
    // 2026-06-01T... after it, which leaves call 2.
    since.since = "2026-03";
    complete.outcome_given = true;
    complete.outcome = Outcome::complete;
    const Case cases[] = {{"all", CallFilter{}, {1, 2}}, {"since March", since, {2}}, {"complete", complete, {1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> ids;
        ASSERT_TRUE(reader->each_call(c.filter, [&ids](const CallRow& row) {
            ids.push_back(row.id);
            return true;
        }, error)) << error;
        EXPECT_EQ(ids, c.ids);
    }
    std::vector<std::pair<int64_t, int>> every;
    // Call 0 asks for the claims of all calls, in order of call and sequence.
    ASSERT_TRUE(reader->each_claim(0, [&every](const ClaimRow& row) {
        every.emplace_back(row.call, row.frame.sequence);
        // The row is added before the test: after the first the size is 1 and the read goes on,
        // after the second it is 2 and the read stops, so THREE is never visited. Stopping this
        // way still counts as success.
        return every.size() < 2;   // the visitor stops the read
    }, error)) << error;
    EXPECT_EQ(every, (std::vector<std::pair<int64_t, int>>{{1, 1}, {2, 1}}));
    EXPECT_FALSE(backup_sqlite_store(path, dir.path + "/no/such/folder/copy.db", error));
    // The failed backup must not have made the missing folders on its way.
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/no"));
}
}  // namespace
