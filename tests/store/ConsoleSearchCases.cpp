/*
 * Fills a store with three issue records and eight card events, then checks the trail search, the
 * issue record search and the day summary against them. Each filter is run through both searches,
 * so one table row states what the two must find. The expected lists and totals depend on the
 * exact rows added first, so a new row can change several of them.
 */
#include "tests/store/ConsoleSearchCases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/RecordStore.h"

namespace storetest {

namespace {

const platform::DateTime kDay = platform::MakeDateTime(2026, 3, 10);

CardEvent Event(int hour, const char* operation, const char* code, int64_t card, const char* registerId,
                const char* encoder, const char* reason = "") {
    CardEvent e;
    // Events fall five minutes past the hour, so a limit on the full hour never coincides with
    // one.
    e.EventTime = kDay + std::chrono::hours(hour) + std::chrono::minutes(5);
    e.Peer = "10.0.0.5";
    e.Operation = operation;
    e.EncoderId = encoder;
    e.ResultCode = code;
    e.Reason = reason;
    e.CardNo = card;
    e.RoomKey = "001001101";
    e.RegisterId = registerId;
    return e;
}

IssueCardRecord Record(const char* registerId, const char* card, const char* guest, int hour) {
    IssueCardRecord r;
    r.RegisterId = registerId;
    r.CardNo = card;
    r.RoomNo = "001001101";
    r.GuestName = guest;
    r.OpratingTime = kDay + std::chrono::hours(hour);
    return r;
}

// Turns each event into registration/card text for comparison. An event without a registration
// number gives "/1001", and one without a card number would end in -1.
std::vector<std::string> Registrations(const std::vector<CardEvent>& events) {
    std::vector<std::string> ids;
    for (const CardEvent& e : events)
        ids.push_back(e.RegisterId + "/" + std::to_string(e.CardNo.value_or(-1)));
    return ids;
}

}  // namespace

void CheckConsoleSearches(RecordStore& store) {
    store.AddIssueCardRecord(Record("0012", "1001", "张伟明", 8));
    store.AddIssueCardRecord(Record("0013", "1002", "李伟", 9));
    store.AddIssueCardRecord(Record("0014", "1003", "王芳", 10));
    store.AddCardEvent(Event(8, "IssueCard", "200", 1001, "0012", "1"));
    store.AddCardEvent(Event(9, "IssueCard", "200", 1002, "0013", "2"));
    store.AddCardEvent(Event(10, "IssueCard", "200", 1003, "0014", "1"));
    // A read of the card of 0012 carries no registration number; its card number finds it.
    store.AddCardEvent(Event(11, "ReadCard", "200", 1001, "", "1"));
    // This failed issue has a registration number but no issue record, so it shows up only in the
    // day summary.
    store.AddCardEvent(Event(11, "IssueCard", "500", 0, "0015", "2", "写卡失败"));
    store.AddCardEvent(Event(12, "ReadCard", "200", 16777215, "", "1"));
    store.AddCardEvent(Event(12, "EraseCard", "", 1003, "", "1"));
    // The day after, outside the day summary.
    CardEvent next = Event(1, "IssueCard", "200", 1004, "0016", "1");
    // Hour 1 plus 24 hours is 01:05 on the next day, just past the summary's end at midnight.
    next.EventTime += std::chrono::hours(24);
    store.AddCardEvent(next);

    struct Case {
        const char* name;
        TrailFilter filter;
        std::vector<std::string> events;  // newest first
        std::vector<std::string> records;
    };
    TrailFilter guest, registration, card, blank, guestToday;
    guest.Guest = "伟";
    registration.RegisterId = "0012";
    card.CardNo = 1001;
    blank.CardNo = 16777215;
    guestToday.Guest = "芳";
    // The guest's card 1003 is also erased at 12:05. Ending the span at 11:00 leaves only the
    // issue at 10:05.
    guestToday.Until = kDay + std::chrono::hours(11);
    const Case cases[] = {
        {"part of two guests' names", guest, {"/1001", "0013/1002", "0012/1001"}, {"0013", "0012"}},
        {"a registration number, leading zeros and all", registration, {"0012/1001"}, {"0012"}},
        {"a card number", card, {"/1001", "0012/1001"}, {"0012"}},
        {"the blank card's number", blank, {"/16777215"}, {}},
        {"a guest within a time span", guestToday, {"0014/1003"}, {"0014"}},
    };
    // A page of 100 from the start has room for all the rows, so the comparison also catches extra
    // matches and a wrong order.
    for (const Case& c : cases) {
        EXPECT_EQ(Registrations(store.TrailPage(c.filter, 0, 100)), c.events) << c.name;
        std::vector<std::string> records;
        for (const IssueCardRecord& r : store.IssueRecordPage(c.filter, 0, 100))
            records.push_back(r.RegisterId);
        EXPECT_EQ(records, c.records) << c.name;
    }

    std::vector<DayCount> day = store.DayCounts(kDay, kDay + std::chrono::days(1));
    // The counts are added up because one summary row can stand for several events. Seven of the
    // eight events lie within the day.
    int64_t total = 0;
    for (const DayCount& count : day) total += count.Count;
    EXPECT_EQ(total, 7);
    // Gives the first matching row, or null when there is none, hence the fatal check before each
    // use. The pointer refers into day, which must not change while it is in use.
    const auto find = [&](int hour, const char* operation, bool succeeded) -> const DayCount* {
        for (const DayCount& count : day) {
            if (count.Hour == hour && count.Operation == operation && count.Succeeded == succeeded)
                return &count;
        }
        return nullptr;
    };
    const DayCount* failedIssue = find(11, "IssueCard", false);
    ASSERT_NE(failedIssue, nullptr);
    EXPECT_EQ(failedIssue->Reason, "写卡失败");
    EXPECT_EQ(failedIssue->EncoderId, "2");
    const DayCount* unanswered = find(12, "EraseCard", false);
    ASSERT_NE(unanswered, nullptr);
    // The erase was stored with neither result code nor reason. It counts as not succeeded, and
    // the summary supplies this text in place of the empty reason.
    EXPECT_EQ(unanswered->Reason, "结果码 （无）");
    const DayCount* read = find(12, "ReadCard", true);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Reason, "");
    // Only the read at 12:05 counts here; the one at 11:05 belongs to another hour's row.
    EXPECT_EQ(read->Count, 1);
}

}  // namespace storetest
