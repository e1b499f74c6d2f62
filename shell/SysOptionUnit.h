#pragma once

#include <cstdint>
#include <string>

// The interface server's own settings in Option.ini (sections SysOption and DoorlockOption).
class TSysOption {
public:
    explicit TSysOption(std::string fileName);

    // Reads every field, each key with its default; a missing file gives all defaults.
    void Load();
    // Writes all nine keys back in Load's order, Password in its stored (hashed) form.
    // Throws platform::IniWriteError ("Unable to write to <path>").
    void Save();

    // True when `entered` (already trimmed by the caller) is the administrator password:
    // a hashed stored value is verified as a hash, a legacy plain value compared as text.
    bool CheckPassword(const std::string& entered) const;
    // Replaces the administrator password in memory by the hashed form of `plain`.
    void SetPassword(const std::string& plain);

    int32_t DoorlockPortNo = 8886;
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    int32_t PolicePortNo = 8885;
    int32_t MemberPortNo = 8883;
    int32_t ScanPortNo = 8881;
    std::string FileName;
    // Stored form: "$argon2id$..." (hashed) or a legacy plain text from an earlier install.
    std::string Password;
    int32_t DelayMinutes = 0;
    int32_t DelayMinutes2 = 0;
    // Listener peers: IPv4 addresses or CIDR ranges separated by commas.
    std::string AllowedPeers = "127.0.0.1";
    // Read at start-up only and never written back, so a file without them stays as it is.
    // Seconds a request waits for its encoder before the busy answer; 0 waits as long as it takes.
    int32_t EncoderWaitSeconds = 0;
    // Replies carry the request's id, and unreadable requests get a format-error reply.
    bool ExtendedReplies = false;
    // Seconds a connection may take to send its request; 0 is no limit.
    int32_t ReadTimeoutSeconds = 0;
    // Connections served at once; 0 is no limit.
    int32_t MaxConnections = 0;

private:
    // No Password key and no initial password from the installation: nothing is accepted.
    bool passwordUnset_ = false;
};

// The stored (Argon2id, "$argon2id$...") form of a password, with a fresh random salt.
std::string HashPassword(const std::string& plain);

// The installation's initial administrator password, in its stored form, read from the
// setting file beside the executable (empty when the installation supplies none).
std::string InitialPasswordSetting();
// The same, from the Install.ini in `directory` (with its trailing "/").
std::string InitialPasswordSetting(const std::string& directory);

// True when `peer` (IPv4, host byte order) is allowed by an AllowedPeers list.
bool IsPeerAllowed(const std::string& allowedPeers, uint32_t peer);
