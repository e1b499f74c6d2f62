// Rows the store could not take: kept whole in the spool file whatever their text, written once
// when the store takes rows again, and kept while it does not.
#include "store/RecordSpool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/SqliteRecordStore.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

IssueCardRecord Record(const std::string& cardNo, const std::string& guest) {
    IssueCardRecord r;
    r.RegisterId = "R-" + cardNo;
    r.CardNo = cardNo;
    r.RoomNo = "001001101";
    r.CheckInTime = platform::ParseDateTime("2026-12-16 14:00:00");
    r.CheckOutTime = platform::ParseDateTime("2026-12-18 12:00:00");
    r.GuestName = guest;
    r.OpratingTime = platform::ParseDateTime("2026-12-16 14:01:02");
    r.Written = true;
    return r;
}

CardEvent Event(int64_t cardNo) {
    CardEvent e;
    e.EventTime = *platform::ParseDateTime("2026-12-16 14:01:03");
    e.Peer = "10.0.0.5";
    e.Operation = "IssueCard";
    e.EncoderId = "1";
    e.ResultCode = "200";
    e.CardNo = cardNo;
    e.RoomKey = "001001101";
    e.HotelFlag = 12;
    return e;
}

// Lines kept by the version before the card status and reason code were added still read.
TEST(RecordSpool, ReadsLinesWrittenBeforeTheLastColumnsWereAdded) {
    TempDir dir;
    RecordSpool spool(dir.file(RecordSpool::kFileName));
    testsupport::WriteFile(
        spool.Path(),
        "R\tspool:old\tR-1\t7\t001001101\t1\t\t\t\t0\tguest\t2026-12-16 14:01:02\n"
        "E\tspool:olde\t2026-12-16 14:01:03\t10.0.0.5\t\tIssueCard\t1\t200\t\t7\t001001101\tR-1\t12\n");
    spool.Add(Record("8", "new"));
    std::size_t unreadable = 0;
    const std::vector<RecordSpool::Entry> entries = spool.Entries(&unreadable);
    EXPECT_EQ(unreadable, 0u);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(std::get<IssueCardRecord>(entries[0].row).CardNo, "7");
    EXPECT_EQ(std::get<IssueCardRecord>(entries[0].row).Written, std::nullopt);
    EXPECT_EQ(std::get<CardEvent>(entries[1].row).HotelFlag, 12);
    EXPECT_EQ(std::get<CardEvent>(entries[1].row).ReasonCode, "");
    EXPECT_EQ(std::get<IssueCardRecord>(entries[2].row).Written, true);
}

TEST(RecordSpool, KeepsEveryRowWholeAndWritesItOnceWhenTheStoreIsBack) {
    TempDir dir;
    RecordSpool spool(dir.file(RecordSpool::kFileName));
    EXPECT_TRUE(spool.Empty());
    const std::string hostile = "张三\t\\n\r\n=cmd|' /C calc'!A0\\";
    spool.Add(Record("41", hostile));
    spool.Add(Event(41));
    spool.Add(Record("42", "李四"));
    {
        // A line a crash cut short is skipped and counted, the others still read.
        std::string content = testsupport::ReadFile(spool.Path()) + "R\tspool:x\tcut";
        testsupport::WriteFile(spool.Path(), content + "\n");
    }
    std::size_t unreadable = 0;
    const std::vector<RecordSpool::Entry> entries = spool.Entries(&unreadable);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(unreadable, 1u);
    EXPECT_EQ(std::get<IssueCardRecord>(entries[0].row).GuestName, hostile);
    EXPECT_EQ(std::get<CardEvent>(entries[1].row).HotelFlag, 12);
    EXPECT_NE(entries[0].key, entries[2].key);

    // A store that cannot take the trail (none kept) keeps the event and what follows it.
    SqliteRecordStore noTrail(dir.file("Client.db"), false);
    EXPECT_EQ(ReplaySpool(spool, noTrail), 1u);
    EXPECT_EQ(spool.Entries().size(), 2u);

    SqliteRecordStore store(dir.file("Client.db"), true);
    EXPECT_EQ(ReplaySpool(spool, store), 2u);
    EXPECT_TRUE(spool.Empty());
    EXPECT_FALSE(testsupport::FileExists(spool.Path()));
    // Written again (a crash before the spool was rewritten): nothing is added twice.
    spool.Add(Record("41", hostile));
    spool.Add(Event(41));
    EXPECT_EQ(ReplaySpool(spool, store), 2u);
    EXPECT_EQ(testsupport::QueryDb(dir.file("Client.db"),
                                   "select CardNo, count(*) from T_IssueCardRecord group by CardNo"),
              (std::vector<std::vector<std::string>>{{"41", "1"}, {"42", "1"}}));
    EXPECT_EQ(testsupport::QueryDb(dir.file("Client.db"), "select count(*) from T_CardEvent"),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

}  // namespace
