#pragma once

#include <string>
#include <vector>

namespace bench {

// The durable writes one card issue needs, measured on their own in `directory`:
// the card counter's flushed INI replace (four keys of DoorLockOptions in one
// platform::IniFile::WriteValues) and one record insert into SQLite in WAL mode with
// synchronous=FULL. Each gives `count` samples in microseconds.
std::vector<double> MeasureIniReplace(const std::string& directory, int count);
std::vector<double> MeasureSqliteInsert(const std::string& directory, int count);

}  // namespace bench
