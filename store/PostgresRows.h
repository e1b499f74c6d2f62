#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <vector>

#include "store/PostgresRecordStore.h"
#include "store/RowColumns.h"
#include "store/StoreRows.h"

namespace postgres_sql {

// The shared store's statements over the column lists, and the rows they send and read.

// A time as a parameter: NULL for none.
std::optional<std::string> TimeParam(const std::optional<platform::DateTime>& time);
// A stored time as the text ParseDateTime reads.
std::string TimeColumn(const char* column);

// The rows of a result.
class Rows {
public:
    explicit Rows(const PostgresRecordStore::Result& result) : result_(result.get()) {}
    explicit Rows(pg_result* result) : result_(result) {}
    int Count() const { return PQntuples(result_); }
    bool Null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
    std::string Text(int row, int column) const { return PQgetvalue(result_, row, column); }
    std::optional<int64_t> Int(int row, int column) const {
        if (Null(row, column)) return std::nullopt;
        return std::stoll(Text(row, column));
    }
    std::optional<platform::DateTime> Time(int row, int column) const {
        if (Null(row, column)) return std::nullopt;
        return platform::ParseDateTime(Text(row, column));
    }

private:
    pg_result* result_;
};

// "select <every column> from <table>", times as TimeColumn gives them.
std::string SelectRecords();
std::string SelectEvents();
std::string SelectPmsRooms();
// Row `row` of a result whose first columns are SelectRecords()', SelectEvents()' or
// SelectPmsRooms()'.
IssueCardRecord ReadRecord(const Rows& rows, int row);
CardEvent ReadEvent(const Rows& rows, int row);
std::vector<PmsRoom> ReadPmsRooms(const Rows& rows);
// The result's first room, none when it has none.
std::optional<PmsRoom> FirstPmsRoom(const Rows& rows);

// "insert into <table>(<columns>, ImportKey) values($1, ...)": the row's parameters, then its
// import key (NULL for a row of this store's own).
std::string InsertRecord();
std::string InsertEvent();
// "insert into <table>(<columns>) values($1, ...)".
std::string InsertPmsRoom();
std::string InsertRoom();
// A row's values as parameters, in column order.
std::vector<std::optional<std::string>> RecordParams(const IssueCardRecord& record);
std::vector<std::optional<std::string>> EventParams(const CardEvent& event);
// Added to an insert: a row whose import key is there already is left alone.
inline constexpr const char* kOnImportKeyConflict =
    " on conflict (ImportKey) where ImportKey is not null do nothing";

// The filter as a where clause over a time and a room column, its values added to `params`.
std::string WhereClause(const RowFilter& filter, const char* timeColumn, const char* roomColumn,
                        std::vector<std::optional<std::string>>& params);

}  // namespace postgres_sql
