/*
 * One table of keys drives the defaults, the reading and the description of these settings, so a
 * key added to it reaches all three. The constructor applies defaults without opening the file;
 * Load brings in the file's values, and ListenerProblems judges whatever the fields hold when it
 * is called.
 */
#include "shell/TlsOptions.h"

#include "platform/IniFile.h"

namespace {

constexpr const char* kTls = "Tls";

constexpr platform::IniSetting<TlsOptions> kSettings[] = {
    platform::IniSetting<TlsOptions>(kTls, "PortNo", &TlsOptions::PortNo, 0).Within(0, 65535),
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

std::vector<std::string> TlsOptions::ListenerProblems() const {
    std::vector<std::string> problems;
    // Only the upper bound is tested, since 0 or less means no listener is wanted: 65536 is
    // reported here, -1 is not.
    if (PortNo > 65535) problems.push_back("[Tls] PortNo " + std::to_string(PortNo) + " 不是有效的端口");
    if (Certificate.empty() && PrivateKey.empty())
        problems.push_back("[Tls] 没有设置 Certificate 和 PrivateKey");
    for (std::string& problem : platform::TlsFileProblems(ServerFiles()))
        problems.push_back(std::move(problem));
    return problems;
}

void TlsOptions::Load() {
    platform::IniFile ini(FileName);
    for (const auto& setting : kSettings) setting.Read(ini, *this);
}
