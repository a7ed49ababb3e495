// src/host/store/sqlite_sql.h — the SQLite store's tables as each version left them, the steps
// from one version to the next (a new file takes every step), and its statements; private to
// the room.
#pragma once

namespace sqlite_sql {
// Version 0: the first tables (a file of version 0 has no version table).
constexpr const char* TABLES_0 =
    "CREATE TABLE calls ("
    " id INTEGER PRIMARY KEY, listener TEXT NOT NULL, peer TEXT NOT NULL, tls_subject TEXT,"
    " started TEXT NOT NULL, ended TEXT, outcome TEXT NOT NULL, reason TEXT,"
    " frames INTEGER NOT NULL, acknowledged INTEGER NOT NULL, naks INTEGER NOT NULL,"
    " possible_resends INTEGER NOT NULL);"
    "CREATE TABLE claims ("
    " call INTEGER NOT NULL, sequence INTEGER NOT NULL, data BLOB NOT NULL, lrc INTEGER NOT NULL,"
    " received TEXT NOT NULL, possible_resend INTEGER NOT NULL, PRIMARY KEY (call, sequence)"
    ") WITHOUT ROWID;";
// Version 1: the receiver and the caller of each call, and a claim's caller and earlier copy.
// A file of version 0 gets the columns; its claims match no resubmission.
constexpr const char* TO_1 =
    "ALTER TABLE calls ADD COLUMN receiver TEXT;"
    "ALTER TABLE calls ADD COLUMN caller TEXT;"
    "ALTER TABLE claims ADD COLUMN resubmit_of_call INTEGER;"
    "ALTER TABLE claims ADD COLUMN resubmit_of_sequence INTEGER;"
    "ALTER TABLE claims ADD COLUMN caller TEXT;"
    "CREATE INDEX claims_by_caller ON claims (caller, data);"
    "CREATE INDEX calls_by_caller ON calls (caller);"
    "CREATE TABLE schema_version (version INTEGER NOT NULL);"
    "INSERT INTO schema_version VALUES (1);";
// Version 2: a call's count of frames acknowledged but not all stored, and a claim's earlier copy
// in a call that completed (the carrier has it already) told from one in a call that did not.
constexpr const char* TO_2 =
    "ALTER TABLE calls ADD COLUMN acknowledged_not_stored INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE claims ADD COLUMN already_received INTEGER NOT NULL DEFAULT 0;"
    "UPDATE schema_version SET version = 2;";
// Version 3: claims by arrival, so that a commit appends at the end of the file: a rowid table
// with no index, and claim_index, each call's (sequence, row, hash of the data) written in one
// run when the call ends (`indexed`); the hashes of a file brought up to date are filled after. An open call's claims are found from its first row on; the counts of its
// resubmitted and already received claims are kept on the call once it ends.
constexpr const char* TO_3 =
    "CREATE TABLE claims_by_arrival (call INTEGER NOT NULL, sequence INTEGER NOT NULL, data BLOB NOT NULL,"
    " lrc INTEGER NOT NULL, received TEXT NOT NULL, possible_resend INTEGER NOT NULL, resubmit_of_call INTEGER,"
    " resubmit_of_sequence INTEGER, already_received INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO claims_by_arrival SELECT call, sequence, data, lrc, received, possible_resend, resubmit_of_call,"
    " resubmit_of_sequence, already_received FROM claims ORDER BY call, sequence;"
    "DROP TABLE claims;"
    "ALTER TABLE claims_by_arrival RENAME TO claims;"
    "CREATE TABLE claim_index (call INTEGER NOT NULL, sequence INTEGER NOT NULL, claim INTEGER NOT NULL, hash INTEGER,"
    " PRIMARY KEY (call, sequence)) WITHOUT ROWID;"
    "INSERT INTO claim_index (call, sequence, claim) SELECT call, sequence, rowid FROM claims;"
    "ALTER TABLE calls ADD COLUMN first_claim INTEGER;"
    "ALTER TABLE calls ADD COLUMN indexed INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE calls ADD COLUMN resubmitted INTEGER;"
    "ALTER TABLE calls ADD COLUMN already_received INTEGER;"
    "UPDATE calls SET indexed = 1, first_claim = (SELECT MIN(claim) FROM claim_index i WHERE i.call = calls.id),"
    " resubmitted = (SELECT COUNT(*) FROM claim_index i JOIN claims k ON k.rowid = i.claim WHERE i.call = calls.id"
    "   AND k.resubmit_of_call IS NOT NULL AND NOT k.already_received),"
    " already_received = (SELECT COUNT(*) FROM claim_index i JOIN claims k ON k.rowid = i.claim WHERE i.call = calls.id"
    "   AND k.resubmit_of_call IS NOT NULL AND k.already_received);"
    "UPDATE schema_version SET version = 3;";

// The ACK path: a call's row, and a claim appended; its call's first row noted once.
constexpr const char* UPSERT_CALL =
    "INSERT INTO calls (id, listener, peer, tls_subject, started, ended, outcome, reason, frames,"
    " acknowledged, naks, possible_resends, receiver, caller)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"
    " ON CONFLICT (id) DO UPDATE SET tls_subject = ?4, ended = ?6, outcome = ?7, reason = ?8, frames = ?9,"
    " acknowledged = ?10, naks = ?11, possible_resends = ?12, caller = ?14";
constexpr const char* INSERT_CLAIM =
    "INSERT INTO claims (call, sequence, data, lrc, received, possible_resend, resubmit_of_call, resubmit_of_sequence,"
    " already_received) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr const char* FIRST_CLAIM = "UPDATE calls SET first_claim = ?2 WHERE id = ?1 AND first_claim IS NULL";
constexpr const char* CALL_OF = "SELECT COALESCE(caller, ''), started FROM calls WHERE id = ?1";
// The claims of the caller's calls that ended within the window (?3), read once a call, when its
// first claim comes, from their index alone (one run of keys a call, no claim read): an equal
// claim of this call is then matched in memory, and its bytes and time read on a hash's hit.
constexpr const char* EARLIER_OF_CALLER =
    "SELECT c.id, c.started, c.outcome = 'complete', i.sequence, i.claim, i.hash FROM calls c"
    " JOIN claim_index i ON i.call = c.id WHERE c.caller = ?1 AND c.id <> ?2 AND c.indexed AND c.ended >= ?3";
constexpr const char* STORED_CLAIM = "SELECT data, received FROM claims WHERE rowid = ?1";
constexpr const char* UNHASHED = "SELECT i.call, i.sequence, k.data FROM claim_index i JOIN claims k ON k.rowid = i.claim WHERE i.hash IS NULL";
constexpr const char* SET_HASH = "UPDATE claim_index SET hash = ?3 WHERE call = ?1 AND sequence = ?2";
// When a call ends: its index in one run, and its counts.
constexpr const char* INDEX_CLAIM = "INSERT OR REPLACE INTO claim_index (call, sequence, claim, hash) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* CALL_INDEXED = "UPDATE calls SET indexed = 1, resubmitted = ?2, already_received = ?3 WHERE id = ?1";

// What a restart finds still open, and the claims from the oldest open call's first on.
constexpr const char* OPEN_CALLS = "SELECT id, COALESCE(caller, ''), started, COALESCE(first_claim, 0) FROM calls WHERE outcome = 'open'";
constexpr const char* CLAIMS_FROM =
    "SELECT rowid, call, sequence, data, possible_resend, COALESCE(resubmit_of_call, 0), COALESCE(resubmit_of_sequence, 0),"
    " already_received FROM claims WHERE rowid >= ?1";
// A call left open, its counts taken again from what is stored (?2 claims, ?3 possible resends):
// every row written during a call has as many claims stored as ACKs sent (a row goes out with a
// NAK, when no frame is with the store), so the claims beyond those ACKs are frames it had not
// seen. SET reads the columns as they were.
constexpr const char* RECOUNT_ABANDONED =
    "UPDATE calls SET ended = ?1, outcome = 'cut off', reason = 'the receiver stopped',"
    " frames = frames + MAX(0, ?2 - acknowledged),"
    " acknowledged = MAX(acknowledged, ?2 - 1),"
    " possible_resends = ?3"
    " WHERE id = ?4 AND outcome = 'open'";

// The operator's reads. An open call's counts are taken from its claims; an ended one's kept.
#define ZANTCOMM_OPEN_COUNT(kind)                                                                                             \
    "(SELECT COUNT(*) FROM claims k WHERE k.rowid >= calls.first_claim AND k.call = calls.id AND k.resubmit_of_call IS NOT NULL" \
    " AND " kind "k.already_received)"
constexpr const char* SELECT_CALLS =
    "SELECT id, listener, peer, tls_subject, started, ended, outcome, reason, frames, acknowledged,"
    " naks, possible_resends, COALESCE(receiver, ''),"
    " CASE WHEN indexed THEN COALESCE(resubmitted, 0) ELSE " ZANTCOMM_OPEN_COUNT("NOT ") " END,"
    " CASE WHEN indexed THEN COALESCE(already_received, 0) ELSE " ZANTCOMM_OPEN_COUNT("") " END,"
    " acknowledged_not_stored FROM calls WHERE started >= ?1 AND (?2 IS NULL OR outcome = ?2) ORDER BY id";
#undef ZANTCOMM_OPEN_COUNT
constexpr const char* CALL_HEAD = "SELECT indexed, COALESCE(first_claim, 0), acknowledged, acknowledged_not_stored FROM calls WHERE id = ?1";
constexpr const char* NEXT_CALL = "SELECT id FROM calls WHERE id > ?1 ORDER BY id LIMIT 1";
#define ZANTCOMM_CLAIM_COLUMNS                                                                                        \
    "SELECT k.call, k.sequence, k.data, k.lrc, k.received, k.possible_resend, COALESCE(k.resubmit_of_call, 0),"      \
    " COALESCE(k.resubmit_of_sequence, 0), k.already_received"
constexpr const char* INDEXED_CLAIMS =
    ZANTCOMM_CLAIM_COLUMNS " FROM claim_index i JOIN claims k ON k.rowid = i.claim WHERE i.call = ?1 ORDER BY i.sequence";
constexpr const char* OPEN_CLAIMS = ZANTCOMM_CLAIM_COLUMNS " FROM claims k WHERE k.rowid >= ?2 AND k.call = ?1 ORDER BY k.sequence";
#undef ZANTCOMM_CLAIM_COLUMNS
constexpr const char* FIRST_READ = "SELECT COUNT(*) FROM sqlite_master";
}  // namespace sqlite_sql
