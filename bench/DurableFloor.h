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

namespace bench {

// What a request costs beside the wire, measured on its own: one log entry written the
// way the server's log writes it (open for append, one write, close), and one read of the
// card followed by a beep on the simulated encoder (state in `simDirectory`).
std::vector<double> MeasureLogEntry(const std::string& directory, int count);
std::vector<double> MeasureEncoderReadAndBeep(const std::string& simDirectory, int count);

}  // namespace bench
