// The record of files sent is written ahead of the dial: sent_record_add returns only once the
// line it added is fsynced, as the disk sees it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "launcher/unattended/sent_record.h"
#include "support/scratch_dir.h"
#include "support/sync_recorder.h"

namespace {
TEST(SentRecord, AnAddedTransferIsSyncedBeforeTheAddReturns) {
    ScratchDir dir;
    std::string error;
    ASSERT_TRUE(state_dir_make(dir.path(), &error)) << error;
    SentTransfer transfer{};
    transfer.sha256 = std::string(64, 'a');
    transfer.size = 112;
    transfer.claims = 1;
    transfer.time = "2026-12-24T22:00:03.120Z";
    transfer.port = 1;
    transfer.target = "sim:clean";
    for (int round = 1; round <= 2; ++round) {   // the record made, then a line appended to it
        SCOPED_TRACE(round);
        bool added = false;
        std::vector<sync_recorder::Event> events =
            sync_recorder::record([&] { added = sent_record_add(dir.path(), transfer, &error); });
        ASSERT_TRUE(added) << error;
        struct stat record{};
        ASSERT_EQ(stat(dir.file(SENT_RECORD_FILE).c_str(), &record), 0);
        EXPECT_TRUE(sync_recorder::synced_after_last_write(events, record, events.size(), true))
            << "the record not synced after its last write";
    }
}
}  // namespace
