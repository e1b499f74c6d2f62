#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/IniSettings.h"
#include "platform/Tls.h"

// The TLS settings of the request listener (section [Tls] of Option.ini): read at start-up and
// again on a reload, never written. With PortNo 0 there is no TLS listener.
class TlsOptions {
public:
    // Every setting at its default (no TLS listener).
    explicit TlsOptions(std::string fileName);
    // Reads every key, each with its default; a missing file gives all defaults.
    void Load();
    static std::vector<platform::SettingInfo> Settings();

    // Whether a TLS listener is asked for (PortNo above 0).
    bool ListenerWanted() const { return PortNo > 0; }
    // What keeps a TLS listener with these settings from starting, one line each (the files'
    // problems included); empty: it can start.
    std::vector<std::string> ListenerProblems() const;
    // The server end's files: certificate, key and, when set, the CA client certificates must
    // chain to.
    platform::TlsFiles ServerFiles() const { return {Certificate, PrivateKey, ClientCA}; }

    // Sections, keys and defaults of these are in the settings table of TlsOptions.cpp.
    int32_t PortNo;
    std::string Certificate;
    std::string PrivateKey;
    // Set: every client must present a certificate this CA signed, and its name is the
    // workstation's.
    std::string ClientCA;
    std::string FileName;
};
