#include "encoder/DoorLockOptionsUnit.h"

#include <utility>
#include <vector>

#include "platform/IniFile.h"
#include "platform/IniSettings.h"

namespace {

constexpr const char* kSection = "DoorLockOptions";

// In the order Save writes them. The card counter is kept in the file as a 32-bit integer:
// read widened with its sign, written as its low 32 bits.
constexpr platform::IniSetting<TDoorLockOptions> kSettings[] = {
    {kSection, "CommPort", &TDoorLockOptions::CommPort, "COM1"},
    {kSection, "HotelFlag", &TDoorLockOptions::HotelFlag, ""},
    {kSection, "FDoorLockType", &TDoorLockOptions::FDoorLockType, "RF"},
    {kSection, "CurrentCardNo", &TDoorLockOptions::CurrentCardNo, 1},
};

}  // namespace

TDoorLockOptions::TDoorLockOptions(std::string fileName) : FileName(std::move(fileName)) {
    for (const auto& setting : kSettings) setting.ApplyDefault(*this);
}

void TDoorLockOptions::Load() {
    platform::IniFile ini(FileName);
    for (const auto& setting : kSettings) setting.Read(ini, *this);
}

void TDoorLockOptions::Save() {
    std::vector<platform::IniFile::Entry> entries;
    for (const auto& setting : kSettings) entries.push_back(setting.Entry(*this));
    platform::IniFile(FileName).WriteValues(entries);
}

int32_t TDoorLockOptions::GetPortNo() {
    // Exactly "COM1".."COM8", case-sensitive; anything else keeps the last port number.
    if (CommPort.size() == 4 && CommPort.compare(0, 3, "COM") == 0 && CommPort[3] >= '1' &&
        CommPort[3] <= '8') {
        PortNo = CommPort[3] - '0';
    }
    return PortNo;
}
