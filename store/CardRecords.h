#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "store/StoreRows.h"

// What a card operation leaves in the store: each room's last start time (T_Room), one issue
// record per card issued (T_IssueCardRecord) and the card trail (T_CardEvent). Written by the
// record manager and its spool, read by the administration tool. Every call throws StoreError on
// failure.
class CardRecords {
public:
    virtual ~CardRecords() = default;

    virtual std::optional<platform::DateTime> GetLastCheckInTime(const std::string& roomNo) = 0;
    // False when the room has no row.
    virtual bool UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time) = 0;
    virtual void AddRoom(const std::string& roomNo, platform::DateTime time) = 0;
    virtual void AddIssueCardRecord(const IssueCardRecord& record) = 0;
    // Throws StoreError when the store keeps no card trail.
    virtual void AddCardEvent(const CardEvent& event) = 0;
    // The same rows written again from the spool: added unless the row with this key (or, where
    // rows carry no key, one with the very same values) is there already. True when added.
    virtual bool AddIssueCardRecordOnce(const IssueCardRecord& record, const std::string& key) = 0;
    virtual bool AddCardEventOnce(const CardEvent& event, const std::string& key) = 0;
    virtual bool KeepsCardTrail() const = 0;
    // The guest of the newest issue record of a card number, for what a read card tells.
    // The newest issue record of the card numbered `cardNo` for the lock `lockNo` (a room key that
    // ends with it) whose stay ends within the minute `endsAt` (the card keeps minutes); none when
    // no record fits. A record that says its card was not written does not count.
    virtual std::optional<CardGuest> GuestOfCard(int64_t cardNo, const std::string& lockNo,
                                                 platform::DateTime endsAt) = 0;

    // The rows in time order, handed over one by one as they are read, so a listing of any
    // length takes no more memory than one row.
    using RecordSink = std::function<void(const IssueCardRecord&)>;
    using EventSink = std::function<void(const CardEvent&)>;
    virtual void ForEachIssueCardRecord(const RowFilter& filter, const RecordSink& sink) = 0;
    virtual void ForEachCardEvent(const RowFilter& filter, const EventSink& sink) = 0;
    // The same rows gathered.
    std::vector<IssueCardRecord> IssueCardRecords(const RowFilter& filter);
    std::vector<CardEvent> CardEvents(const RowFilter& filter);
};
