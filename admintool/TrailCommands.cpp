// records and events: the issue records and the card trail, as a table or CSV.
#include <cstddef>
#include <memory>
#include <ostream>

#include "admintool/AdminCommands.h"
#include "admintool/AdminStores.h"
#include "admintool/Listings.h"
#include "store/RowColumns.h"

namespace admintool {

namespace {

// A column of a listing: the store's column it shows (its name heads the CSV) and the table's
// heading.
template <typename ColumnId>
struct ListedColumn {
    ColumnId column;
    const char* heading;
};

constexpr ListedColumn<RecordColumn> kRecordListing[] = {
    {RecordColumn::OpratingTime, "操作时间"},
    {RecordColumn::RoomNo, "房间"},
    {RecordColumn::CardNo, "卡号"},
    {RecordColumn::RegisterId, "登记号"},
    {RecordColumn::CardType, "卡类型"},
    {RecordColumn::IsCopy, "副卡"},
    {RecordColumn::LastCheckInTime, "开始时间"},
    {RecordColumn::CheckInTime, "入住时间"},
    {RecordColumn::CheckOutTime, "离店时间"},
    {RecordColumn::GuestName, "客人"},
    {RecordColumn::CardWritten, "已写卡"},
};

constexpr ListedColumn<EventColumn> kEventListing[] = {
    {EventColumn::EventTime, "时间"},      {EventColumn::Operation, "操作"},
    {EventColumn::ResultCode, "结果"},     {EventColumn::CardNo, "卡号"},
    {EventColumn::RoomKey, "房间"},        {EventColumn::RegisterId, "登记号"},
    {EventColumn::EncoderId, "编码器"},    {EventColumn::Peer, "来源"},
    {EventColumn::UserName, "用户"},       {EventColumn::Reason, "原因"},
    {EventColumn::ReasonCode, "原因代码"},
};

template <typename ColumnId, std::size_t N>
Row Headings(const ListedColumn<ColumnId> (&listing)[N]) {
    Row row;
    for (const auto& listed : listing) row.emplace_back(listed.heading);
    return row;
}

template <typename ColumnId, std::size_t N>
Row ColumnNames(const ListedColumn<ColumnId> (&listing)[N]) {
    Row row;
    for (const auto& listed : listing) row.emplace_back(ColumnName(listed.column));
    return row;
}

// The listed columns' values; no time or number is an empty cell.
template <typename ColumnId, std::size_t N>
Row Cells(const ListedColumn<ColumnId> (&listing)[N], const RowValues& values) {
    Row row;
    for (const auto& listed : listing)
        row.push_back(values[static_cast<std::size_t>(listed.column)].value_or(""));
    return row;
}

void SetValue(RowValues& values, EventColumn column, const std::string& value) {
    values[static_cast<std::size_t>(column)] = value;
}

}  // namespace

int ListRecords(const Arguments& args, std::ostream& out) {
    const std::unique_ptr<RecordStore> store = OpenConfiguredStore(args);
    CardRecords& records = *store;
    PrintListing(
        Headings(kRecordListing), ColumnNames(kRecordListing),
        [&](const std::function<void(const Row&)>& emit) {
            records.ForEachIssueCardRecord({args.since, args.room}, [&emit](const IssueCardRecord& r) {
                RowValues values = RecordValues(r);
                // Whether the card was written, in words; empty for a record that kept no status.
                values[static_cast<std::size_t>(RecordColumn::CardWritten)] =
                    r.Written ? std::string(*r.Written ? "是" : "否") : std::string();
                emit(Cells(kRecordListing, values));
            });
        },
        args, out);
    return 0;
}

int ListEvents(const Arguments& args, std::ostream& out, std::ostream& err) {
    const std::unique_ptr<RecordStore> store = OpenConfiguredStore(args);
    CardRecords& records = *store;
    if (!records.KeepsCardTrail()) {
        err << "vorpade-admin: 记录库没有卡操作记录（Option.ini [Database] CardTrail=1 时才保存）\n";
        return 1;
    }
    PrintListing(
        Headings(kEventListing), ColumnNames(kEventListing),
        [&](const std::function<void(const Row&)>& emit) {
            records.ForEachCardEvent({args.since, args.room}, [&emit](const CardEvent& e) {
                RowValues values = EventValues(e);
                // A stored time that is no time is shown as it stands; a row without a reply says so.
                if (!e.UnreadableTime.empty()) SetValue(values, EventColumn::EventTime, e.UnreadableTime);
                if (e.ResultCode.empty()) SetValue(values, EventColumn::ResultCode, "无回复");
                emit(Cells(kEventListing, values));
            });
        },
        args, out);
    return 0;
}

}  // namespace admintool
