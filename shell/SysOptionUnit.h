#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/IniSettings.h"

// The interface server's own settings in Option.ini (sections SysOption and DoorlockOption).
class TSysOption {
public:
    // Which program reads the settings: the windowless server has bounds of its own by default.
    enum class Program { Desk, Server };

    // Every setting at its default.
    explicit TSysOption(std::string fileName, Program program = Program::Desk);

    // The settings as a missing file gives them (no file name).
    static const TSysOption& Defaults();
    // The settings table (every key but Password), for the settings reference and the check.
    static std::vector<platform::SettingInfo> Settings();

    // Reads every field, each key with its default; a missing file gives all defaults.
    void Load();
    // Writes Password, in its stored (hashed) form, and every setting but the read-only MetricsPort
    // back in Load's order.
    // Throws platform::IniWriteError ("Unable to write to <path>").
    void Save();

    // True when `entered` (already trimmed by the caller) is the administrator password:
    // a hashed stored value is verified as a hash, a legacy plain value compared as text.
    bool CheckPassword(const std::string& entered) const;
    // Replaces the administrator password in memory by the hashed form of `plain`.
    void SetPassword(const std::string& plain);

    // Sections, keys and defaults of these are in the settings table of SysOptionUnit.cpp.
    int32_t DoorlockPortNo;
    bool UseNativeDoorlockDb;
    bool SaveDoorlockRecord;
    int32_t PolicePortNo;
    int32_t MemberPortNo;
    int32_t ScanPortNo;
    std::string FileName;
    // Stored form: "$argon2id$..." (hashed) or a legacy plain text from an earlier install.
    std::string Password;
    int32_t DelayMinutes;
    int32_t DelayMinutes2;
    // Listener peers: IPv4 addresses or CIDR ranges separated by commas.
    std::string AllowedPeers;
    // Read at start-up only and never written back.
    // Seconds a request waits for its encoder before the busy answer; 0 waits as long as it takes.
    int32_t EncoderWaitSeconds;
    // Replies carry the request's id, and unreadable requests get a format-error reply.
    bool ExtendedReplies;
    // Seconds a connection may take to send its request; 0 is no limit (the desk's default;
    // the server's is 30).
    int32_t ReadTimeoutSeconds;
    // Connections served at once; 0 is no limit (the desk's default; the server's is 256).
    int32_t MaxConnections;
    // Connections served at once from one address, on each listener; 0 is no limit (the desk's
    // default; the server's is 32).
    int32_t MaxConnectionsPerPeer;
    // Port of the health and metrics endpoint on 127.0.0.1; 0 (the default) keeps it off.
    // Read only: Save leaves the key as the file has it.
    int32_t MetricsPort;
    // Days a daily log file is kept; older ones are deleted at start and once a day. 0 (the
    // default) keeps every file. Read at start-up only and never written back.
    int32_t KeepLogDays;

    // True while no Password is set and the installation's initial one applies: the console does
    // not accept it, since the build's initial password is published.
    bool UsesInitialPassword() const { return fromInstall_; }

private:
    bool server_ = false;
    bool fromInstall_ = false;
    // No Password key and no initial password from the installation: nothing is accepted.
    bool passwordUnset_ = false;
};

// The stored (Argon2id, "$argon2id$...") form of a password, with a fresh random salt.
std::string HashPassword(const std::string& plain);
// Whether `entered` is the password whose stored form (hashed, or a legacy plain text) is `stored`.
bool PasswordMatches(const std::string& stored, const std::string& entered);

// The installation's initial administrator password, in its stored form, read from the
// setting file beside the executable, else /etc/vorpade/ (empty when the installation
// supplies none).
std::string InitialPasswordSetting();
// The same, from the Install.ini in `directory` (with its trailing "/").
std::string InitialPasswordSetting(const std::string& directory);

// True when `peer` (IPv4, host byte order) is allowed by an AllowedPeers list.
bool IsPeerAllowed(const std::string& allowedPeers, uint32_t peer);
