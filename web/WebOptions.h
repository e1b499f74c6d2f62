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
    // Whether a request's Host names this console: the Bind address, "localhost" for the
    // loopback, or a name of HostNames (without regard to case; a port after the name is not
    // looked at). A browser sends the name it was given, so a page whose name was made to point
    // here is refused.
    bool AcceptsHost(const std::string& host) const;

    // Sections, keys and defaults of these are in the settings table of WebOptions.cpp.
    int32_t PortNo;
    std::string Bind;
    // Further names the console is reached by (a DNS name, a proxy's), separated by commas.
    std::string HostNames;
    // With a shared store: the console's own connection string (a reader role, since a desk role
    // may not read the records back); empty: the store's Conninfo.
    std::string Conninfo;
    std::string FileName;
};
