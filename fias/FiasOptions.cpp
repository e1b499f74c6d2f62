/*
 * Fills the link's settings from the [Fias] section through one table that ties each key to a
 * member, its default and, for some numbers, a range. The constructor applies the defaults, Load
 * then reads the file into the same members, and Settings describes the same table, so the three
 * stay in step. The role and TLS checks work on the members as they stand, and StartFiasLink uses
 * them before it builds the link.
 */
#include "fias/FiasOptions.h"

#include "platform/IniFile.h"
#include "platform/IniSettings.h"
#include "platform/Text.h"
#include "platform/Tls.h"

namespace {

constexpr const char* kFias = "Fias";

using Setting = platform::IniSetting<FiasOptions>;

// A new setting needs a member in FiasOptions and a row here: the bool and integer members have no
// initialiser of their own, so one without a row would be left indeterminate.
constexpr Setting kSettings[] = {
    {kFias, "Enabled", &FiasOptions::Enabled, false},
    {kFias, "Role", &FiasOptions::Role, "client"},
    {kFias, "Host", &FiasOptions::Host, "127.0.0.1"},
    Setting(kFias, "Port", &FiasOptions::Port, 5010).Within(1, 65535),
    {kFias, "AllowedPeers", &FiasOptions::AllowedPeers, "127.0.0.1"},
    {kFias, "Encoding", &FiasOptions::Encoding, "CP936"},
    // The wait doubles up to a minute: a first wait beyond it is never kept.
    Setting(kFias, "ReconnectSeconds", &FiasOptions::ReconnectSeconds, 5).Within(1, 60),
    {kFias, "DefaultCheckoutTime", &FiasOptions::DefaultCheckoutTime, "12:00"},
    {kFias, "ArrivalTime", &FiasOptions::ArrivalTime, "14:00"},
    {kFias, "StartLink", &FiasOptions::StartLink, false},
    Setting(kFias, "LinkAliveSeconds", &FiasOptions::LinkAliveSeconds, 60).Within(0, 3600),
    Setting(kFias, "AnswerWithinSeconds", &FiasOptions::AnswerWithinSeconds, 8).Within(0, 3600),
    Setting(kFias, "NextCardSeconds", &FiasOptions::NextCardSeconds, 30).Within(0, 3600),
    Setting(kFias, "KeepAnswerSeconds", &FiasOptions::KeepAnswerSeconds, 300).Within(0, 86400),
    {kFias, "Tls", &FiasOptions::Tls, false},
    {kFias, "CAFile", &FiasOptions::CAFile, ""},
    {kFias, "Certificate", &FiasOptions::Certificate, ""},
    {kFias, "PrivateKey", &FiasOptions::PrivateKey, ""},
};

}  // namespace

FiasOptions::FiasOptions(std::string fileName) : FileName(std::move(fileName)) {
    for (const auto& setting : kSettings) setting.ApplyDefault(*this);
}

std::vector<platform::SettingInfo> FiasOptions::Settings() {
    return platform::Describe(kSettings);
}

// Any other text, even a misspelt one, gives false; StartFiasLink is what rejects it.
bool FiasOptions::IsServerRole() const {
    return platform::EqualsIgnoringCase(Role, "server");
}

// Goes on after the first problem: a server with neither CAFile nor Certificate gets two lines
// here, ahead of those from the file check.
std::vector<std::string> FiasOptions::TlsProblems() const {
    std::vector<std::string> problems;
    if (!Tls) return problems;
    if (CAFile.empty()) problems.push_back("[Fias] 没有设置 CAFile（用来校验 PMS 的证书）");
    if (IsServerRole() && (Certificate.empty() || PrivateKey.empty()))
        problems.push_back("[Fias] Role=server 需要 Certificate 和 PrivateKey");
    for (std::string& problem : platform::TlsFileProblems({Certificate, PrivateKey, CAFile}))
        problems.push_back(std::move(problem));
    return problems;
}

void FiasOptions::Load() {
    platform::IniFile ini(FileName);
    for (const auto& setting : kSettings) setting.Read(ini, *this);
}
