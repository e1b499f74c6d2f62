/*
 * Times the basic pieces of work behind a card issue, one kind per function: an INI rewrite, a
 * SQLite insert, a log append, and an encoder read with a beep. The functions share no state. Each
 * prepares its target, repeats the operation `count` times and collects one sample per pass.
 * Preparation stays outside the timed window, so a sample holds just the repeated work. A failed
 * open, SQL statement or log write ends the measurement with an exception, so the caller gets no
 * shortened series.
 */
#include "bench/DurableFloor.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "bench/Stats.h"
#include "cardenc/CardEncApi.h"
#include "platform/IniFile.h"

namespace bench {

namespace {
void Exec(sqlite3* db, const char* sql) {
    // SQLite allocates this text itself, so it is copied into a std::string and released with
    // sqlite3_free before the throw; otherwise the exception path would leak it.
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "sqlite error";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}
}  // namespace

std::vector<double> MeasureIniReplace(const std::string& directory, int count) {
    const std::string path = directory + "/FloorOption.ini";
    {
        // The shape of a real Option.ini: the server's sections before the counter's.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "[SysOption]\r\nDoorlockPortNo=8886\r\nPassword=$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHQ$"
               "aGFzaGhhc2g\r\n"
               "[DoorlockOption]\r\nDelayMinutes=0\r\nDelayMinutes2=0\r\nUseNativeDoorlockDb=0\r\n"
               "SaveDoorlockRecord=1\r\n[DoorLockOptions]\r\nCommPort=COM1\r\nHotelFlag=1\r\n"
               "FDoorLockType=RF\r\nCurrentCardNo=1\r\n";
    }
    // The stream above has left its scope by now, so the seed file is flushed and closed before
    // IniFile is given its path.
    platform::IniFile ini(path);
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        // All four keys go through one WriteValues call, so a sample covers one replace rather
        // than four. The seed holds CurrentCardNo=1 and pass i writes i + 2, so the first pass
        // writes 2, the next 3, and the value differs from the stored one on every pass.
        ini.WriteValues({{"DoorLockOptions", "CommPort", "COM1"},
                         {"DoorLockOptions", "HotelFlag", "1"},
                         {"DoorLockOptions", "FDoorLockType", "RF"},
                         {"DoorLockOptions", "CurrentCardNo", std::to_string(i + 2)}});
        samples.push_back(Micros(std::chrono::steady_clock::now() - start));
    }
    return samples;
}

std::vector<double> MeasureSqliteInsert(const std::string& directory, int count) {
    const std::string path = directory + "/Floor.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // A failed sqlite3_open can still hand back a handle that has to be closed; closing a null
        // one does nothing.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<double> samples;
    // Starts as null so that the catch block can finalize it even when Exec throws before the
    // prepare; finalizing null does nothing.
    sqlite3_stmt* insert = nullptr;
    try {
        // In WAL mode a commit appends to the log file, and synchronous=FULL makes it sync that
        // log on each commit. Both are set before the loop, so every timed insert pays for its own
        // sync.
        Exec(db, "PRAGMA journal_mode=WAL");
        Exec(db, "PRAGMA synchronous=FULL");
        Exec(db,
             "CREATE TABLE IF NOT EXISTS T_IssueCardRecord(RegisterId TEXT, CardNo TEXT, RoomNo TEXT, "
             "CardType INTEGER, LastCheckInTime TEXT, CheckInTime TEXT, CheckOutTime TEXT, IsCopy INTEGER, "
             "GuestName TEXT, OpratingTime TEXT)");
        if (sqlite3_prepare_v2(db,
                               "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
                               "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) "
                               "Values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                               -1, &insert, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
        samples.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            auto start = std::chrono::steady_clock::now();
            const std::string cardNo = std::to_string(i + 2);
            sqlite3_bind_text(insert, 1, "R0001", -1, SQLITE_STATIC);
            // cardNo dies at the end of each pass, so SQLite is told to take its own copy. The
            // literals bound as SQLITE_STATIC outlive the statement and need none.
            sqlite3_bind_text(insert, 2, cardNo.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, "001101001", -1, SQLITE_STATIC);
            sqlite3_bind_int(insert, 4, 1);
            sqlite3_bind_text(insert, 5, "2030-01-01 14:00:00", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 6, "2030-01-01 14:00:00", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 7, "2030-01-03 12:00:00", -1, SQLITE_STATIC);
            sqlite3_bind_int(insert, 8, 0);
            sqlite3_bind_text(insert, 9, "Guest", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 10, "2030-01-01 14:00:00", -1, SQLITE_STATIC);
            // No transaction is opened, so each step commits by itself before it gives
            // SQLITE_DONE: 100 passes mean 100 commits.
            if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
            // The next pass can bind new values only after a reset; binding to a statement that
            // has been stepped and not reset is refused.
            sqlite3_reset(insert);
            samples.push_back(Micros(std::chrono::steady_clock::now() - start));
        }
    } catch (...) {
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has an unfinalized statement.
        sqlite3_finalize(insert);
        sqlite3_close(db);
        throw;
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return samples;
}

std::vector<double> MeasureLogEntry(const std::string& directory, int count) {
    const std::string path = directory + "/Floor.LOG";
    const std::string entry = "2030-01-01 14:00:00 \xb6\xc1\xbf\xa8\xb3\xc9\xb9\xa6\r\n";
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        // Opening and closing belong to the cost measured here, so both stay inside the loop.
        // O_APPEND puts each entry at the end of the file; nothing syncs it to disk.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0) throw std::runtime_error("cannot open " + path);
        const bool written = write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
        // Closes before the result is checked, so the descriptor is released on the throwing path
        // too. A short write counts as a failure.
        close(fd);
        if (!written) throw std::runtime_error("cannot write " + path);
        samples.push_back(Micros(std::chrono::steady_clock::now() - start));
    }
    return samples;
}

std::vector<double> MeasureEncoderReadAndBeep(const std::string& simDirectory, int count) {
    // The variable is set for the whole process and before OpenPort, so that it is in place when
    // the library opens the encoder. It is removed again after the port is closed.
    setenv("CARDENC_SIM_DIR", simDirectory.c_str(), 1);
    const int32_t handle = OpenPort(1, 9600);
    if (handle < 1) throw std::runtime_error("the simulated encoder in " + simDirectory + " does not open");
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    char info[256];
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        GetCardInfo(handle, info);
        Buzzer(handle);
        samples.push_back(Micros(std::chrono::steady_clock::now() - start));
    }
    ClosePort(handle);
    unsetenv("CARDENC_SIM_DIR");
    return samples;
}

}  // namespace bench
