#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/IniFile.h"
#include "platform/IniSettings.h"

// What the RF driver needs to reach the encoder and number cards; section DoorLockOptions
// of Option.ini.
//
// Several processes may share one Option.ini, so the counter in force is the file's
// whenever the file's value differs from what this object last read or wrote there
// (another process has taken numbers since); otherwise it is the one in memory, which a
// failed save may have moved past the file.
class TDoorLockOptions {
public:
    explicit TDoorLockOptions(std::string fileName);
    // The settings table, for the settings reference and the check.
    static std::vector<platform::SettingInfo> Settings();

    void Load();
    // Writes CommPort, HotelFlag, FDoorLockType, CurrentCardNo (low 32 bits) in one
    // flushed atomic replace, under the file's lock; the counter written is the one in
    // force at that moment, never an older value held in memory.
    // Throws platform::IniWriteError.
    void Save();
    // Under the file's lock, which every process respects: CurrentCardNo := advance(the
    // counter in force), then Save. Gives the new value. When the save fails the new value
    // stays in memory and platform::IniWriteError is raised.
    int64_t AdvanceCardNo(const std::function<int64_t(int64_t)>& advance);
    // For a counter kept elsewhere (a shared store), of which the file only shows a copy:
    // CurrentCardNo := advance(CurrentCardNo) in memory, the file untouched. Takes are one at a
    // time; an exception from `advance` leaves the counter as it was. Gives the new value.
    int64_t TakeCardNo(const std::function<int64_t(int64_t)>& advance);
    // Writes the settings with the counter in memory as the file's copy, under the file's lock:
    // the file is replaced whole, but its directory entry is not flushed (the counter's source
    // is elsewhere). Throws platform::IniWriteError.
    void SaveCardNoCopy();
    // Ends every wait for the file's lock, now and from now on, as a failed save: the program
    // stops. Each wait is also bounded by itself (10 s).
    void StopWaiting() { stopWaiting_ = true; }

    // "COM1".."COM8" exactly give 1..8 and set PortNo; anything else leaves PortNo.
    int32_t GetPortNo();

    // The fields below change while encoders work (the settings dialog), so readers on
    // request threads take them through these, under the object's own short lock.
    std::string HotelFlagNow() const;
    std::string CommPortNow() const;
    void SetDevice(const std::string& commPort, const std::string& hotelFlag,
                   const std::string& doorLockType);

    // Section, keys and defaults of the settings are in the table of DoorLockOptionsUnit.cpp.
    std::string CommPort;
    std::string HotelFlag;
    std::string FDoorLockType;
    std::string FileName;
    int32_t PortNo = 0;
    int64_t CurrentCardNo;

private:
    platform::IniFile::LockWait FileWait() const { return {std::chrono::seconds(10), &stopWaiting_}; }
    // Both with the file's lock held.
    void TakeUpStoredCardNo(const platform::IniFile& ini);
    void WriteAll(platform::IniFile& ini);
    // The saved settings as file entries; with the fields' lock held.
    std::vector<platform::IniFile::Entry> Entries() const;

    // The counter as this object last read or wrote it in the file; empty when the file
    // held no number there.
    std::optional<int32_t> storedCardNo_;
    // Guards the public fields against the settings dialog; taken after the file's lock.
    mutable std::mutex fieldsMutex_;
    // One TakeCardNo at a time, so the counter in memory is the last number taken.
    std::mutex takeMutex_;
    std::atomic<bool> stopWaiting_{false};
};
