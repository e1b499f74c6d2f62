/*
 * Fills the HTTP key API's options from one table, which the constructor, Load and Settings all go
 * through, so an entry added there gets its default, its reading and its description together.
 */
#include "api/ApiOptions.h"

#include "platform/IniFile.h"

namespace {

constexpr const char* kApi = "Api";

constexpr platform::IniSetting<ApiOptions> kSettings[] = {
    platform::IniSetting<ApiOptions>(kApi, "PortNo", &ApiOptions::PortNo, 0).Within(0, 65535),
    {kApi, "Bind", &ApiOptions::Bind, "127.0.0.1"},
    platform::IniSetting<ApiOptions>(kApi, "KeySeconds", &ApiOptions::KeySeconds, 20).Within(3, 300),
    platform::IniSetting<ApiOptions>(kApi, "IdempotencyHours", &ApiOptions::IdempotencyHours, 24)
        .Within(1, 720),
};

}  // namespace

ApiOptions::ApiOptions(std::string fileName) : FileName(std::move(fileName)) {
    // The numeric members have no initialisers in the class, so they get their first values here.
    for (const auto& setting : kSettings) setting.ApplyDefault(*this);
}

std::vector<platform::SettingInfo> ApiOptions::Settings() {
    return platform::Describe(kSettings);
}

void ApiOptions::Load() {
    platform::IniFile ini(FileName);
    for (const auto& setting : kSettings) setting.Read(ini, *this);
}
