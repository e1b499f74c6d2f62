/*
 * Fills the console's settings from one table and judges a request's Host against them. The
 * constructor, Settings and Load all run over kSettings, so a new key needs a member and a row
 * there. AcceptsHost first reduces the Host to its bare name, then tries the bind address, the
 * loopback's name and the configured names.
 */
#include "web/WebOptions.h"

#include <arpa/inet.h>

#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "platform/Text.h"

namespace {

constexpr const char* kWeb = "Web";

constexpr platform::IniSetting<WebOptions> kSettings[] = {
    platform::IniSetting<WebOptions>(kWeb, "PortNo", &WebOptions::PortNo, 0).Within(0, 65535),
    {kWeb, "Bind", &WebOptions::Bind, "127.0.0.1"},
    {kWeb, "HostNames", &WebOptions::HostNames, ""},
    {kWeb, "Conninfo", &WebOptions::Conninfo, ""},
};

}  // namespace

WebOptions::WebOptions(std::string fileName) : FileName(std::move(fileName)) {
    // The members have no initialisers of their own, so PortNo would be indeterminate without
    // this.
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

bool WebOptions::AcceptsHost(const std::string& host) const {
    // "name", "name:port", "[v6]:port": the name is what is compared.
    std::string name = host;
    if (!name.empty() && name.front() == '[') {
        // "[::1]:8080" becomes "[::1]"; without a closing bracket npos + 1 wraps to 0 and leaves
        // an empty name, refused below.
        name = name.substr(0, name.find(']') + 1);
    } else if (const std::size_t colon = name.rfind(':'); colon != std::string::npos) {
        name.erase(colon);
    }
    if (name.empty()) return false;
    if (platform::EqualsIgnoringCase(name, Bind)) return true;
    // Bound to every address: any of them may be typed, and an address is no name to rebind.
    in_addr address{};
    if (Bind == "0.0.0.0" && ::inet_pton(AF_INET, name.c_str(), &address) == 1) return true;
    if (LocalOnly() && platform::EqualsIgnoringCase(name, "localhost")) return true;
    std::size_t start = 0;
    // For "a, b" start goes 0, 2, 5 and the loop ends; empty entries, as after a trailing comma,
    // are skipped.
    while (start <= HostNames.size()) {
        std::size_t comma = HostNames.find(',', start);
        if (comma == std::string::npos) comma = HostNames.size();
        const std::string entry = platform::Trim(HostNames.substr(start, comma - start));
        if (!entry.empty() && platform::EqualsIgnoringCase(entry, name)) return true;
        start = comma + 1;
    }
    return false;
}
