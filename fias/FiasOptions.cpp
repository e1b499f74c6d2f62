#include "fias/FiasOptions.h"

#include "platform/IniFile.h"
#include "platform/IniSettings.h"

namespace {

constexpr const char* kFias = "Fias";

constexpr platform::IniSetting<TFiasOptions> kSettings[] = {
    {kFias, "Enabled", &TFiasOptions::Enabled, false},
    {kFias, "Host", &TFiasOptions::Host, "127.0.0.1"},
    {kFias, "Port", &TFiasOptions::Port, 5010},
    {kFias, "Encoding", &TFiasOptions::Encoding, "CP936"},
    {kFias, "ReconnectSeconds", &TFiasOptions::ReconnectSeconds, 5},
    {kFias, "DefaultCheckoutTime", &TFiasOptions::DefaultCheckoutTime, "12:00"},
};

}  // namespace

TFiasOptions::TFiasOptions(std::string fileName) : FileName(std::move(fileName)) {
    for (const auto& setting : kSettings) setting.ApplyDefault(*this);
}

void TFiasOptions::Load() {
    platform::IniFile ini(FileName);
    for (const auto& setting : kSettings) setting.Read(ini, *this);
}
