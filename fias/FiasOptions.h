#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/IniSettings.h"

// The key-card link's settings, section [Fias] of Option.ini. Read at start-up, never written:
// the link is set up by hand, and saving the other dialogs' options leaves these keys alone.
class FiasOptions {
public:
    // Every setting at its default (the link off).
    explicit FiasOptions(std::string fileName);
    // Reads every key, each with its default; a missing file gives all defaults.
    void Load();
    // The settings table, for the settings reference and the check.
    static std::vector<platform::SettingInfo> Settings();

    // Sections, keys and defaults of these are in the settings table of FiasOptions.cpp.
    bool Enabled;
    // The PMS interface, which is the TCP server; the link connects to it.
    std::string Host;
    int32_t Port;
    // Code page of the record text, as iconv names it.
    std::string Encoding;
    // First wait after a lost link or a failed connect; it doubles up to a minute.
    int32_t ReconnectSeconds;
    // "HH:MM" for a key request that carries no departure time.
    std::string DefaultCheckoutTime;
    std::string FileName;
};
