#include "encoder/DoorLockOptionsUnit.h"

#include <utility>

#include "platform/IniFile.h"

namespace {
const char kSection[] = "DoorLockOptions";
}

TDoorLockOptions::TDoorLockOptions(std::string fileName) : FileName(std::move(fileName)) {}

void TDoorLockOptions::Load() {
    platform::IniFile ini(FileName);
    CommPort = ini.ReadString(kSection, "CommPort", "COM1");
    HotelFlag = ini.ReadString(kSection, "HotelFlag", "");
    FDoorLockType = ini.ReadString(kSection, "FDoorLockType", "RF");
    // Kept in the file as a 32-bit integer; widened with its sign.
    CurrentCardNo = ini.ReadInteger(kSection, "CurrentCardNo", 1);
}

void TDoorLockOptions::Save() {
    platform::IniFile ini(FileName);
    ini.WriteValues({
        {kSection, "CommPort", CommPort},
        {kSection, "HotelFlag", HotelFlag},
        {kSection, "FDoorLockType", FDoorLockType},
        {kSection, "CurrentCardNo",
         std::to_string(static_cast<int32_t>(static_cast<uint32_t>(CurrentCardNo)))},
    });
}

int32_t TDoorLockOptions::GetPortNo() {
    // Exactly "COM1".."COM8", case-sensitive; anything else keeps the last port number.
    if (CommPort.size() == 4 && CommPort.compare(0, 3, "COM") == 0 && CommPort[3] >= '1' &&
        CommPort[3] <= '8') {
        PortNo = CommPort[3] - '0';
    }
    return PortNo;
}
