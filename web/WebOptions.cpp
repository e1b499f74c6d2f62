#include "web/WebOptions.h"

#include "platform/IniFile.h"

namespace {

constexpr const char* kWeb = "Web";

constexpr platform::IniSetting<WebOptions> kSettings[] = {
    platform::IniSetting<WebOptions>(kWeb, "PortNo", &WebOptions::PortNo, 0).Within(0, 65535),
    {kWeb, "Bind", &WebOptions::Bind, "127.0.0.1"},
};

}  // namespace

WebOptions::WebOptions(std::string fileName) : FileName(std::move(fileName)) {
    for (const auto& setting : kSettings) setting.ApplyDefault(*this);
}

std::vector<platform::SettingInfo> WebOptions::Settings() {
    return platform::Describe(kSettings);
}

void WebOptions::Load() {
    platform::IniFile ini(FileName);
    for (const auto& setting : kSettings) setting.Read(ini, *this);
}

bool WebOptions::LocalOnly() const {
    return Bind == "127.0.0.1";
}
