#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/IniSettings.h"

// The web console's settings (section [Web] of Option.ini): read at start-up, never written.
// With PortNo 0 there is no console.
class WebOptions {
public:
    // Every setting at its default (no console).
    explicit WebOptions(std::string fileName);
    // Reads every key, each with its default; a missing file gives all defaults.
    void Load();
    static std::vector<platform::SettingInfo> Settings();

    bool Wanted() const { return PortNo > 0; }
    // Whether Bind names this machine's loopback address only (then no TLS is needed).
    bool LocalOnly() const;

    // Sections, keys and defaults of these are in the settings table of WebOptions.cpp.
    int32_t PortNo;
    std::string Bind;
    // With a shared store: the console's own connection string (a reader role, since a desk role
    // may not read the records back); empty: the store's Conninfo.
    std::string Conninfo;
    std::string FileName;
};
