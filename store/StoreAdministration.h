#pragma once

#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "store/StoreRows.h"

// What the person who looks after the store asks of it through the administration tool. The
// schema itself is made where the store is: Client.db when it is opened, a shared database by
// PostgresRecordStore::InitSchema. Every call throws StoreError on failure.
class StoreAdministration {
public:
    virtual ~StoreAdministration() = default;

    // Short name for messages: "sqlite" or "postgresql".
    virtual std::string Kind() const = 0;
    // The store's own consistency check: the lines it reports, "ok" when all is well.
    virtual std::vector<std::string> CheckIntegrity() = 0;
    // Deletes issue records and trail rows from before `before`, in batches. Rooms and counters
    // stay.
    virtual PruneCount Prune(platform::DateTime before) = 0;
    // The schema version the store holds (0: none).
    virtual int SchemaVersion();
};
