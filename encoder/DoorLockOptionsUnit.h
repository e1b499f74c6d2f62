#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/IniFile.h"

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

    void Load();
    // Writes CommPort, HotelFlag, FDoorLockType, CurrentCardNo (low 32 bits) in one
    // flushed atomic replace, under the file's lock; the counter written is the one in
    // force at that moment, never an older value held in memory.
    // Throws platform::IniWriteError.
    void Save();
    // Under the file's lock, which every process respects: CurrentCardNo := advance(the
    // counter in force), then Save. Gives the new value. When the save fails the new value
    // stays in memory and platform::IniWriteError is raised. `durability` is the save's; only a
    // counter kept elsewhere (the file shows a copy) may be saved with less than Full.
    int64_t AdvanceCardNo(const std::function<int64_t(int64_t)>& advance,
                          platform::IniFile::Durability durability = platform::IniFile::Durability::Full);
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
    // Both with the file's lock held.
    void TakeUpStoredCardNo(const platform::IniFile& ini);
    void WriteAll(platform::IniFile& ini,
                  platform::IniFile::Durability durability = platform::IniFile::Durability::Full);

    // The counter as this object last read or wrote it in the file; empty when the file
    // held no number there.
    std::optional<int32_t> storedCardNo_;
    // Guards the public fields against the settings dialog; taken after the file's lock.
    mutable std::mutex fieldsMutex_;
};
