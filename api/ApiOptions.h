#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/IniSettings.h"

// The HTTP key API's settings (section [Api] of Option.ini): read at start-up, never written.
// With PortNo 0 (the default) there is no API.
class ApiOptions {
public:
    // Every setting at its default (no API).
    explicit ApiOptions(std::string fileName);
    // Reads every key, each with its default; a missing file gives all defaults.
    void Load();
    static std::vector<platform::SettingInfo> Settings();

    bool Wanted() const { return PortNo > 0; }
    // Whether Bind names this machine's loopback address only (then no TLS is needed).
    bool LocalOnly() const { return Bind == "127.0.0.1"; }

    // Sections, keys, defaults and ranges are in the settings table of ApiOptions.cpp.
    int32_t PortNo;
    std::string Bind;
    // A key call either completes within this many seconds of its arrival or is never started.
    int32_t KeySeconds;
    // How long an idempotency key and its answer are kept.
    int32_t IdempotencyHours;
    std::string FileName;
};
