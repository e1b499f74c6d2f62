#include "encoder/DoorLockOptionsUnit.h"

#include <utility>
#include <vector>

#include "platform/CardSerial.h"
#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "platform/IniSettings.h"

namespace {
const char kSection[] = "DoorLockOptions";

// In the order a save writes them. The card counter is kept in the file as a 32-bit integer:
// read widened with its sign, written as its low 32 bits.
constexpr platform::IniSetting<TDoorLockOptions> kSettings[] = {
    {kSection, "CommPort", &TDoorLockOptions::CommPort, "COM1"},
    {kSection, "HotelFlag", &TDoorLockOptions::HotelFlag, ""},
    {kSection, "FDoorLockType", &TDoorLockOptions::FDoorLockType, "RF"},
    platform::IniSetting<TDoorLockOptions>(kSection, "CurrentCardNo", &TDoorLockOptions::CurrentCardNo, 1)
        .Within(0, static_cast<int32_t>(platform::kLastCardSerial)),
};

// The counter as the file holds it; empty when the key is missing or not a number.
std::optional<int32_t> StoredCardNo(const platform::IniFile& ini) {
    try {
        return platform::StrToInt(ini.ReadString(kSection, "CurrentCardNo", ""));
    } catch (const platform::ConvertError&) {
        return std::nullopt;
    }
}

}  // namespace

TDoorLockOptions::TDoorLockOptions(std::string fileName) : FileName(std::move(fileName)) {
    for (const auto& setting : kSettings) setting.ApplyDefault(*this);
}

std::vector<platform::SettingInfo> TDoorLockOptions::Settings() {
    return platform::Describe(kSettings);
}

void TDoorLockOptions::Load() {
    platform::IniFile ini(FileName);
    std::lock_guard fields(fieldsMutex_);
    for (const auto& setting : kSettings) setting.Read(ini, *this);
    storedCardNo_ = StoredCardNo(ini);
}

void TDoorLockOptions::Save() {
    platform::IniFile ini(FileName);
    platform::IniFile::Lock lock(ini, FileWait());
    std::lock_guard fields(fieldsMutex_);
    TakeUpStoredCardNo(ini);
    WriteAll(ini);
}

int64_t TDoorLockOptions::AdvanceCardNo(const std::function<int64_t(int64_t)>& advance) {
    platform::IniFile ini(FileName);
    platform::IniFile::Lock lock(ini, FileWait());
    std::lock_guard fields(fieldsMutex_);
    TakeUpStoredCardNo(ini);
    CurrentCardNo = advance(CurrentCardNo);
    WriteAll(ini);
    return CurrentCardNo;
}

int64_t TDoorLockOptions::TakeCardNo(const std::function<int64_t(int64_t)>& advance) {
    std::lock_guard take(takeMutex_);
    int64_t current;
    {
        std::lock_guard fields(fieldsMutex_);
        current = CurrentCardNo;
    }
    // The fields stay free while the store is asked, so the settings dialog never waits on it.
    const int64_t next = advance(current);
    std::lock_guard fields(fieldsMutex_);
    CurrentCardNo = next;
    return next;
}

void TDoorLockOptions::SaveCardNoCopy() {
    platform::IniFile ini(FileName);
    platform::IniFile::Lock lock(ini, FileWait());
    // The fields are only read under their lock; the slow write runs without it, so an issue
    // reading the hotel flag never waits for the file.
    std::vector<platform::IniFile::Entry> entries;
    int64_t shown;
    {
        std::lock_guard fields(fieldsMutex_);
        entries = Entries();
        shown = CurrentCardNo;
    }
    ini.WriteValues(entries, platform::IniFile::Durability::Content, FileWait());
    std::lock_guard fields(fieldsMutex_);
    storedCardNo_ = static_cast<int32_t>(static_cast<uint32_t>(shown));
}

void TDoorLockOptions::TakeUpStoredCardNo(const platform::IniFile& ini) {
    const std::optional<int32_t> stored = StoredCardNo(ini);
    // Moved since this object last saw it: another process took numbers (or a person set
    // the counter), and the file's value is the one to go on from. A missing or unreadable
    // value leaves the one in memory, so numbers already given are not given again.
    if (stored && stored != storedCardNo_) CurrentCardNo = *stored;
    storedCardNo_ = stored;
}

std::vector<platform::IniFile::Entry> TDoorLockOptions::Entries() const {
    std::vector<platform::IniFile::Entry> entries;
    for (const auto& setting : kSettings) {
        if (setting.Saved()) entries.push_back(setting.Entry(*this));
    }
    return entries;
}

void TDoorLockOptions::WriteAll(platform::IniFile& ini) {
    ini.WriteValues(Entries(), platform::IniFile::Durability::Full, FileWait());
    storedCardNo_ = static_cast<int32_t>(static_cast<uint32_t>(CurrentCardNo));
}

std::string TDoorLockOptions::HotelFlagNow() const {
    std::lock_guard fields(fieldsMutex_);
    return HotelFlag;
}

std::string TDoorLockOptions::CommPortNow() const {
    std::lock_guard fields(fieldsMutex_);
    return CommPort;
}

void TDoorLockOptions::SetDevice(const std::string& commPort, const std::string& hotelFlag,
                                 const std::string& doorLockType) {
    std::lock_guard fields(fieldsMutex_);
    CommPort = commPort;
    HotelFlag = hotelFlag;
    FDoorLockType = doorLockType;
}

int32_t TDoorLockOptions::GetPortNo() {
    std::lock_guard fields(fieldsMutex_);
    // Exactly "COM1".."COM8", case-sensitive; anything else keeps the last port number.
    if (CommPort.size() == 4 && CommPort.compare(0, 3, "COM") == 0 && CommPort[3] >= '1' &&
        CommPort[3] <= '8') {
        PortNo = CommPort[3] - '0';
    }
    return PortNo;
}
