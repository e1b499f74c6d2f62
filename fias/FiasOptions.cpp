#include "fias/FiasOptions.h"

#include "platform/IniFile.h"
#include "platform/IniSettings.h"

namespace {

constexpr const char* kFias = "Fias";

constexpr platform::IniSetting<FiasOptions> kSettings[] = {
    {kFias, "Enabled", &FiasOptions::Enabled, false},
    {kFias, "Host", &FiasOptions::Host, "127.0.0.1"},
    {kFias, "Port", &FiasOptions::Port, 5010},
    {kFias, "Encoding", &FiasOptions::Encoding, "CP936"},
    {kFias, "ReconnectSeconds", &FiasOptions::ReconnectSeconds, 5},
    {kFias, "DefaultCheckoutTime", &FiasOptions::DefaultCheckoutTime, "12:00"},
};

}  // namespace

FiasOptions::FiasOptions(std::string fileName) : FileName(std::move(fileName)) {
    for (const auto& setting : kSettings) setting.ApplyDefault(*this);
}

std::vector<platform::SettingInfo> FiasOptions::Settings() {
    return platform::Describe(kSettings);
}

void FiasOptions::Load() {
    platform::IniFile ini(FileName);
    for (const auto& setting : kSettings) setting.Read(ini, *this);
}
