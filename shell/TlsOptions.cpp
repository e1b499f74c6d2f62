#include "shell/TlsOptions.h"

#include "platform/IniFile.h"

namespace {

constexpr const char* kTls = "Tls";

constexpr platform::IniSetting<TlsOptions> kSettings[] = {
    {kTls, "PortNo", &TlsOptions::PortNo, 0},
    {kTls, "Certificate", &TlsOptions::Certificate, ""},
    {kTls, "PrivateKey", &TlsOptions::PrivateKey, ""},
    {kTls, "ClientCA", &TlsOptions::ClientCA, ""},
};

}  // namespace

TlsOptions::TlsOptions(std::string fileName) : FileName(std::move(fileName)) {
    for (const auto& setting : kSettings) setting.ApplyDefault(*this);
}

std::vector<platform::SettingInfo> TlsOptions::Settings() {
    return platform::Describe(kSettings);
}

void TlsOptions::Load() {
    platform::IniFile ini(FileName);
    for (const auto& setting : kSettings) setting.Read(ini, *this);
}
