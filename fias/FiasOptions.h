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
    // With Tls: what keeps the link's TLS from starting, one line each (the files' problems
    // included); empty: nothing.
    std::vector<std::string> TlsProblems() const;
    bool IsServerRole() const;

    // Sections, keys and defaults of these are in the settings table of FiasOptions.cpp.
    bool Enabled;
    // "client": the link connects to the PMS interface at Host:Port (the usual way round);
    // "server": the link listens on Port (every IPv4 address) and takes the PMS's newest
    // connection from an address of AllowedPeers.
    std::string Role;
    std::string Host;
    int32_t Port;
    std::string AllowedPeers;
    // Code page of the record text, as iconv names it.
    std::string Encoding;
    // First wait after a lost link or a failed connect; it doubles up to a minute.
    int32_t ReconnectSeconds;
    // "HH:MM" for a key request that carries no departure time.
    std::string DefaultCheckoutTime;
    // "HH:MM" a stay that begins on a later day (GA) begins at.
    std::string ArrivalTime;
    // Begin the link ourselves after connecting (LS, then the link description), for a PMS that waits.
    bool StartLink;
    // An idle link sends LA after this many seconds; nothing from the PMS for three of them ends
    // the connection, which is then made again. 0: no checks.
    int32_t LinkAliveSeconds;
    // A key record that cannot start on its encoder within this many seconds of its arrival is
    // answered busy. 0: it waits as long as it takes.
    int32_t AnswerWithinSeconds;
    // With several keys to a request: how long the next blank card may take to be laid.
    int32_t NextCardSeconds;
    // A KA for a card made (or erased) whose connection had gone is kept this long for the next
    // connection. 0: not kept.
    int32_t KeepAnswerSeconds;
    // The link speaks TLS: the PMS's certificate must chain to CAFile (and, as a client, name
    // Host). Certificate/PrivateKey: ours, which a client presents when both are set and a
    // server always needs.
    bool Tls;
    std::string CAFile;
    std::string Certificate;
    std::string PrivateKey;
    std::string FileName;
};
