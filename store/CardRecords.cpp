/*
 * Gathers the rows that the store's streaming calls hand over into a vector, in the order they
 * arrive, so memory grows with the number of matches.
 */
#include "store/CardRecords.h"

std::vector<IssueCardRecord> CardRecords::IssueCardRecords(const RowFilter& filter) {
    std::vector<IssueCardRecord> rows;
    ForEachIssueCardRecord(filter, [&rows](const IssueCardRecord& row) { rows.push_back(row); });
    return rows;
}

std::vector<CardEvent> CardRecords::CardEvents(const RowFilter& filter) {
    std::vector<CardEvent> rows;
    ForEachCardEvent(filter, [&rows](const CardEvent& row) { rows.push_back(row); });
    return rows;
}
