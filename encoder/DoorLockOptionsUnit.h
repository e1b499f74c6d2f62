#pragma once

#include <cstdint>
#include <string>

// What the RF driver needs to reach the encoder and number cards; section DoorLockOptions
// of Option.ini.
class TDoorLockOptions {
public:
    explicit TDoorLockOptions(std::string fileName);

    void Load();
    // Writes CommPort, HotelFlag, FDoorLockType, CurrentCardNo (low 32 bits) in one
    // flushed atomic replace. Throws platform::IniWriteError.
    void Save();
    // "COM1".."COM8" exactly give 1..8 and set PortNo; anything else leaves PortNo.
    int32_t GetPortNo();

    // Section, keys and defaults of the settings are in the table of DoorLockOptionsUnit.cpp.
    std::string CommPort;
    std::string HotelFlag;
    std::string FDoorLockType;
    std::string FileName;
    int32_t PortNo = 0;
    int64_t CurrentCardNo;
};
