#pragma once

#include <string>
#include <vector>

#include "platform/IniSettings.h"

// Every setting the programs read, from the settings tables of the units that own them, with
// what it means and who reads it: the source of the settings reference and of --check-config.
struct CatalogSetting {
    platform::SettingInfo setting;
    std::string meaning;
    std::string programs;  // "vorpade, vorpaded"
};

struct CatalogSection {
    std::string file;  // "Option.ini" or "Install.ini"
    std::string name;
    std::string meaning;
    std::string programs;
    // A section whose keys are names of the site's own choosing ([Encoders], [Workstations]):
    // `keyName` stands for them in the reference.
    bool freeKeys = false;
    std::string keyName;
    std::vector<CatalogSetting> settings;
};

struct SettingsCatalog {
    std::vector<CatalogSection> sections;
    // Keys of a table that have no meaning written for them, and meanings whose key is in no
    // table, as "[Section] Key": the reference is incomplete while either list holds one.
    std::vector<std::string> withoutMeaning;
    std::vector<std::string> meaningWithoutSetting;

    // The section of `file` named `name` (without regard to case), or null.
    const CatalogSection* Find(const std::string& file, const std::string& name) const;
};

SettingsCatalog BuildSettingsCatalog();

// The settings reference as Markdown.
std::string SettingsReference(const SettingsCatalog& catalog);
