#include "shell/SysOptionUnit.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "platform/IniSettings.h"
#include "shell/DataDirectory.h"
#include "shell/SharedObjects.h"

namespace {

constexpr const char* kSysOption = "SysOption";
constexpr const char* kDoorlockOption = "DoorlockOption";
constexpr const char* kPasswordKey = "Password";

// Every setting but the password (kept hashed, see Load and Save), in the order Save writes them;
// Save skips the read-only ones.
using Setting = platform::IniSetting<TSysOption>;

constexpr Setting kSettings[] = {
    Setting(kSysOption, "DoorlockPortNo", &TSysOption::DoorlockPortNo, 8886).Within(1, 65535),
    Setting(kSysOption, "PolicePortNo", &TSysOption::PolicePortNo, 8885).Within(1, 65535),
    Setting(kSysOption, "MemberPortNo", &TSysOption::MemberPortNo, 8883).Within(1, 65535),
    {kSysOption, "ScanPortNo", &TSysOption::ScanPortNo, 8881},
    // A day either way: more is a slip of the keyboard, not a house rule.
    Setting(kDoorlockOption, "DelayMinutes", &TSysOption::DelayMinutes, 0).Within(-1440, 1440),
    Setting(kDoorlockOption, "DelayMinutes2", &TSysOption::DelayMinutes2, 0).Within(-1440, 1440),
    {kDoorlockOption, "UseNativeDoorlockDb", &TSysOption::UseNativeDoorlockDb, false},
    {kDoorlockOption, "SaveDoorlockRecord", &TSysOption::SaveDoorlockRecord, false},
    {kSysOption, "AllowedPeers", &TSysOption::AllowedPeers, "127.0.0.1"},
    Setting(kSysOption, "MetricsPort", &TSysOption::MetricsPort, 0).ReadOnly().Within(0, 65535),
};

// Settings read at start-up and never written back, so a file without them keeps its bytes.
constexpr Setting kStartUpSettings[] = {
    Setting(kDoorlockOption, "EncoderWaitSeconds", &TSysOption::EncoderWaitSeconds, 0).Within(0, 3600),
    {kDoorlockOption, "ExtendedReplies", &TSysOption::ExtendedReplies, false},
    Setting(kSysOption, "ReadTimeoutSeconds", &TSysOption::ReadTimeoutSeconds, 0)
        .WithServerDefault(30)
        .Within(0, 3600),
    Setting(kSysOption, "MaxConnections", &TSysOption::MaxConnections, 0)
        .WithServerDefault(256)
        .Within(0, 100000),
    Setting(kSysOption, "MaxConnectionsPerPeer", &TSysOption::MaxConnectionsPerPeer, 0)
        .WithServerDefault(32)
        .Within(0, 100000),
    Setting(kSysOption, "KeepLogDays", &TSysOption::KeepLogDays, 0).Within(0, 36500),
};

void EnsureSodium() {
    // sodium_init is safe to call from several threads; the static makes it run once.
    static const int result = sodium_init();
    if (result < 0) throw std::runtime_error("The password hashing library could not be initialised.");
}

bool IsHashed(const std::string& stored) {
    return stored.rfind("$argon2", 0) == 0;
}

}  // namespace

TSysOption::TSysOption(std::string fileName, Program program)
    : FileName(std::move(fileName)), server_(program == Program::Server) {
    for (const auto& setting : kSettings) setting.ApplyDefault(*this, server_);
    for (const auto& setting : kStartUpSettings) setting.ApplyDefault(*this, server_);
}

const TSysOption& TSysOption::Defaults() {
    static const TSysOption defaults{std::string()};
    return defaults;
}

std::vector<platform::SettingInfo> TSysOption::Settings() {
    std::vector<platform::SettingInfo> settings = platform::Describe(kSettings);
    for (platform::SettingInfo& setting : platform::Describe(kStartUpSettings)) settings.push_back(setting);
    return settings;
}

void TSysOption::Load() {
    platform::IniFile ini(FileName);
    // Without a Password key the installation's initial password applies. An installation
    // that supplies none leaves no valid password: then no entered text is accepted (not even
    // the empty one), and Save leaves the key out rather than store an empty password.
    const std::string noKey = "\x01";  // cannot come back from a trimmed value
    std::string password = ini.ReadString(kSysOption, kPasswordKey, noKey);
    if (password == noKey) {
        Password = InitialPasswordSetting();
        passwordUnset_ = Password.empty();
        fromInstall_ = !passwordUnset_;
    } else {
        Password = password;
        passwordUnset_ = false;
        fromInstall_ = false;
    }
    for (const auto& setting : kSettings) setting.Read(ini, *this, server_);
    for (const auto& setting : kStartUpSettings) setting.Read(ini, *this, server_);
    // A negative value means no limit, as 0 does.
    EncoderWaitSeconds = std::max(0, EncoderWaitSeconds);
    ReadTimeoutSeconds = std::max(0, ReadTimeoutSeconds);
    MaxConnections = std::max(0, MaxConnections);
    MaxConnectionsPerPeer = std::max(0, MaxConnectionsPerPeer);
    KeepLogDays = std::max(0, KeepLogDays);
}

void TSysOption::Save() {
    // A plain password kept from an earlier installation is stored hashed from now on.
    const std::string stored = passwordUnset_ || IsHashed(Password) ? Password : HashPassword(Password);

    std::vector<platform::IniFile::Entry> entries;
    if (!passwordUnset_) entries.push_back({kSysOption, kPasswordKey, stored});
    for (const auto& setting : kSettings) {
        if (setting.Saved()) entries.push_back(setting.Entry(*this));
    }
    // All keys in one replace of the file: it never holds half of them.
    platform::IniFile(FileName).WriteValues(entries);
    Password = stored;
}

bool TSysOption::CheckPassword(const std::string& entered) const {
    if (passwordUnset_) return false;
    return PasswordMatches(Password, entered);
}

bool PasswordMatches(const std::string& stored, const std::string& entered) {
    if (IsHashed(stored)) {
        EnsureSodium();
        return crypto_pwhash_str_verify(stored.c_str(), entered.data(), entered.size()) == 0;
    }
    return entered == stored;  // legacy plain value, case-sensitive
}

void TSysOption::SetPassword(const std::string& plain) {
    Password = HashPassword(plain);
    passwordUnset_ = false;
    fromInstall_ = false;
}

std::string HashPassword(const std::string& plain) {
    EnsureSodium();
    char hashed[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hashed, plain.data(), plain.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("Not enough memory to hash the password.");
    return hashed;
}

std::string InitialPasswordSetting() {
    return platform::IniFile(InstallSettingFile(ExecutableDirectory()))
        .ReadString("Install", "InitialPassword", "");
}

std::string InitialPasswordSetting(const std::string& directory) {
    return platform::IniFile(directory + "Install.ini").ReadString("Install", "InitialPassword", "");
}

bool IsPeerAllowed(const std::string& allowedPeers, uint32_t peer) {
    std::size_t pos = 0;
    while (pos <= allowedPeers.size()) {
        std::size_t comma = allowedPeers.find(',', pos);
        if (comma == std::string::npos) comma = allowedPeers.size();
        const std::string entry = platform::Trim(allowedPeers.substr(pos, comma - pos));
        pos = comma + 1;

        std::string address = entry;
        int prefix = 32;
        if (auto slash = entry.find('/'); slash != std::string::npos) {
            address = entry.substr(0, slash);
            const std::string bits = entry.substr(slash + 1);
            if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            prefix = std::stoi(bits);
            if (prefix > 32) continue;
        }
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;  // not an IPv4 address: ignored
        const uint32_t network = ntohl(parsed.s_addr);
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
        if ((peer & mask) == (network & mask)) return true;
    }
    return false;
}
