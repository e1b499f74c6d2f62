#include "app/ConfigCheck.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

#include "app/SettingsCatalog.h"
#include "encoder/EncoderPool.h"
#include "encoder/VorpadeUnit.h"
#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "platform/SettingFile.h"
#include "platform/Text.h"
#include "shell/DataDirectory.h"
#include "shell/SharedObjects.h"
#include "shell/SysOptionUnit.h"
#include "store/RecordStore.h"

namespace {

using Outline = std::vector<platform::IniFile::OutlineLine>;

std::string Lower(const std::string& text) {
    return platform::LowerAscii(text);
}

// Edits (insert, delete, replace a byte) between two names, without regard to case.
std::size_t Distance(const std::string& a, const std::string& b) {
    const std::string x = Lower(a), y = Lower(b);
    std::vector<std::size_t> row(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

std::string Nearest(const std::string& name, const std::vector<std::string>& known) {
    std::string best;
    std::size_t bestDistance = std::string::npos;
    for (const std::string& candidate : known) {
        const std::size_t d = Distance(name, candidate);
        if (d < bestDistance) best = candidate, bestDistance = d;
    }
    return best;
}

bool IsIpv4(const std::string& text) {
    in_addr parsed{};
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// An AllowedPeers entry the listener takes: an IPv4 address, optionally "/bits" (0 to 32).
bool IsPeerEntry(const std::string& entry) {
    const std::size_t slash = entry.find('/');
    if (slash == std::string::npos) return IsIpv4(entry);
    const std::string bits = entry.substr(slash + 1);
    if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(bits) > 32)
        return false;
    return IsIpv4(entry.substr(0, slash));
}

std::optional<int32_t> Integer(const std::string& value) {
    try {
        return platform::StrToInt(value);
    } catch (const platform::ConvertError&) {
        return std::nullopt;
    }
}

// A key line of the file, as the programs read it (the first in its section).
struct Found {
    int line = 0;
    std::string value;
};

class Checker {
public:
    Checker(const ConfigCheckInput& input, const SettingsCatalog& catalog)
        : input_(input), catalog_(catalog), optionFile_(input.dataDirectory + "Option.ini") {}

    std::vector<std::string> Run() {
        const bool options = ReadFile(optionFile_, "Option.ini", optionValues_);
        installPresent_ = ReadFile(input_.installFile, "Install.ini", installValues_);
        if (options) {
            CheckValues();
            CheckTlsFiles();
        }
        CheckPassword();
        CheckDatabase();
        // In the order of the files and their lines; what concerns a whole file comes first.
        std::stable_sort(problems_.begin(), problems_.end(), [](const Entry& a, const Entry& b) {
            return std::tie(a.file, a.line) < std::tie(b.file, b.line);
        });
        std::vector<std::string> lines;
        for (const Entry& problem : problems_) lines.push_back(problem.text);
        return lines;
    }

private:
    void Problem(const std::string& file, int line, const std::string& text) {
        problems_.push_back({file == optionFile_ ? 0 : 1, line,
                             file + (line > 0 ? ":" + std::to_string(line) : "") + ": " + text});
    }
    void Problem(const std::string& section, const std::string& key, const std::string& text) {
        const Found* found = Option(section, key);
        Problem(optionFile_, found ? found->line : 0, "[" + section + "] " + key + ": " + text);
    }

    // Reads `path`'s lines into `values` (section -> key -> first line), reporting what no
    // program would take from it. False when there is nothing to read.
    bool ReadFile(const std::string& path, const std::string& kind,
                  std::map<std::string, std::map<std::string, Found>>& values) {
        if (platform::IniFile::IsRefused(path)) {
            Problem(path, 0, "不是普通文件，程序不会读取它");
            return false;
        }
        Outline outline;
        switch (platform::IniFile(path).ReadOutline(outline)) {
            case platform::IniFile::ReadStatus::Missing:
                return false;
            case platform::IniFile::ReadStatus::Unreadable:
                Problem(path, 0,
                        std::string("无法读取: ") +
                            std::strerror(::access(path.c_str(), R_OK) == 0 ? EIO : errno));
                return false;
            case platform::IniFile::ReadStatus::Ok:
                break;
        }
        std::vector<std::string> sectionNames;
        for (const CatalogSection& section : catalog_.sections) {
            if (section.file == kind) sectionNames.push_back(section.name);
        }
        const CatalogSection* section = nullptr;
        bool skipping = false;  // a repeated or unknown section: its keys are not looked at
        std::string sectionName;
        std::map<std::string, int> sectionsSeen;
        for (const auto& line : outline) {
            if (line.kind == platform::IniFile::OutlineLine::Section) {
                section = catalog_.Find(kind, line.name);
                sectionName = section ? section->name : line.name;
                skipping = true;
                if (auto seen = sectionsSeen.find(Lower(line.name)); seen != sectionsSeen.end()) {
                    Problem(path, line.number,
                            "节 [" + line.name + "] 在第 " + std::to_string(seen->second) +
                                " 行已有，这一节的键都不起作用");
                } else if (!section) {
                    sectionsSeen.emplace(Lower(line.name), line.number);
                    Problem(path, line.number,
                            "未知的节 [" + line.name + "]，最接近的是 [" + Nearest(line.name, sectionNames) +
                                "]");
                } else {
                    sectionsSeen.emplace(Lower(line.name), line.number);
                    skipping = false;
                }
                continue;
            }
            if (line.kind == platform::IniFile::OutlineLine::Other) {
                Problem(path, line.number, "无法识别的行（既不是 [节] 也不是 键=值）: " + line.name);
                continue;
            }
            if (sectionsSeen.empty()) {
                Problem(path, line.number, "键 " + line.name + " 不在任何节中，不起作用");
                continue;
            }
            if (skipping) continue;
            auto& keys = values[section->name];
            if (auto seen = keys.find(Lower(line.name)); seen != keys.end()) {
                Problem(path, line.number,
                        "[" + sectionName + "] 中的键 " + line.name + " 在第 " +
                            std::to_string(seen->second.line) + " 行已有，这一行不起作用");
                continue;
            }
            keys.emplace(Lower(line.name), Found{line.number, line.value});
            if (section->freeKeys) continue;
            std::vector<std::string> keyNames;
            for (const CatalogSetting& entry : section->settings) keyNames.push_back(entry.setting.key);
            if (std::any_of(keyNames.begin(), keyNames.end(), [&](const std::string& key) {
                    return platform::EqualsIgnoringCase(key, line.name);
                }))
                continue;
            std::string text = "[" + sectionName + "] 中未知的键 " + line.name;
            if (const std::string elsewhere = SectionHolding(kind, line.name); !elsewhere.empty()) {
                text += "，它属于 [" + elsewhere + "]";
            } else {
                text += "，最接近的是 " + Nearest(line.name, keyNames);
            }
            Problem(path, line.number, text);
        }
        return true;
    }

    std::string SectionHolding(const std::string& file, const std::string& key) const {
        for (const CatalogSection& section : catalog_.sections) {
            if (section.file != file || section.freeKeys) continue;
            for (const CatalogSetting& entry : section.settings) {
                if (platform::EqualsIgnoringCase(entry.setting.key, key)) return section.name;
            }
        }
        return {};
    }

    const Found* Option(const std::string& section, const std::string& key) const {
        const auto s = optionValues_.find(section);
        if (s == optionValues_.end()) return nullptr;
        const auto k = s->second.find(Lower(key));
        return k == s->second.end() ? nullptr : &k->second;
    }

    // The value the programs use: the file's when it parses, else the default.
    std::string Value(const CatalogSection& section, const CatalogSetting& entry) const {
        const Found* found = Option(section.name, entry.setting.key);
        if (!found)
            return input_.server && !entry.setting.serverDefault.empty() ? entry.setting.serverDefault
                                                                         : entry.setting.deskDefault;
        return found->value;
    }

    void CheckValues() {
        // Every number and switch must read as one.
        for (const CatalogSection& section : catalog_.sections) {
            if (section.file != "Option.ini" || section.freeKeys) continue;
            for (const CatalogSetting& entry : section.settings) {
                const Found* found = Option(section.name, entry.setting.key);
                if (!found || entry.setting.type == platform::SettingInfo::Type::Text) continue;
                if (!Integer(found->value)) {
                    Problem(section.name, entry.setting.key,
                            (found->value.empty() ? std::string("值为空")
                                                  : "值 '" + found->value + "' 不是整数") +
                                "，程序按默认值 " + entry.setting.deskDefault + " 处理");
                }
            }
        }
        CheckPorts();
        CheckTexts();
        CheckEncoders();
    }

    void CheckPorts() {
        // The listening ports: each in range, none taken twice.
        const char* const ports[] = {"DoorlockPortNo", "PolicePortNo", "MemberPortNo", "MetricsPort"};
        std::map<int32_t, std::string> taken;
        const CatalogSection& sysOption = *catalog_.Find("Option.ini", "SysOption");
        for (const char* key : ports) {
            for (const CatalogSetting& entry : sysOption.settings) {
                if (entry.setting.key != key) continue;
                const auto port = Integer(Value(sysOption, entry));
                if (!port) continue;                                            // reported above
                if (*port == 0 && std::string(key) == "MetricsPort") continue;  // off
                if (*port < 1 || *port > 65535) {
                    Problem("SysOption", key, "端口 " + std::to_string(*port) + " 不在 1 到 65535 之间");
                    continue;
                }
                if (auto [it, added] = taken.emplace(*port, key); !added)
                    Problem("SysOption", key,
                            "端口 " + std::to_string(*port) + " 已由 " + it->second + " 使用");
            }
        }
        // The TLS port: 0 is off; else in range and not one of the plain ports.
        if (const Found* found = Option("Tls", "PortNo")) {
            if (const auto port = Integer(found->value); port && *port != 0) {
                if (*port < 1 || *port > 65535) {
                    Problem("Tls", "PortNo", "端口 " + found->value + " 不在 1 到 65535 之间");
                } else if (auto [it, added] = taken.emplace(*port, "[Tls] PortNo"); !added) {
                    Problem("Tls", "PortNo", "端口 " + found->value + " 已由 " + it->second + " 使用");
                }
            }
        }
        if (const Found* port = Option("Fias", "Port")) {
            if (const auto value = Integer(port->value); value && (*value < 1 || *value > 65535))
                Problem("Fias", "Port", "端口 " + port->value + " 不在 1 到 65535 之间");
        }
        CheckWeb(taken);
    }

    // The web console: 0 is off; else a port of its own, an IPv4 address, and off this machine
    // the [Tls] files it speaks HTTPS with.
    void CheckWeb(std::map<int32_t, std::string>& taken) {
        const Found* found = Option("Web", "PortNo");
        const std::optional<int32_t> port = found ? Integer(found->value) : std::optional<int32_t>(0);
        if (!port || *port == 0) return;
        if (*port < 1 || *port > 65535) {
            Problem("Web", "PortNo", "端口 " + found->value + " 不在 1 到 65535 之间");
        } else if (auto [it, added] = taken.emplace(*port, "[Web] PortNo"); !added) {
            Problem("Web", "PortNo", "端口 " + found->value + " 已由 " + it->second + " 使用");
        }
        const Found* bindFound = Option("Web", "Bind");
        const std::string bind = bindFound ? bindFound->value : "127.0.0.1";
        in_addr address{};
        if (inet_pton(AF_INET, bind.c_str(), &address) != 1) {
            Problem("Web", "Bind", "'" + bind + "' 不是 IPv4 地址，网页控制台不会启动");
            return;
        }
        if (bind == "127.0.0.1") return;
        const Found* certificate = Option("Tls", "Certificate");
        const Found* key = Option("Tls", "PrivateKey");
        if (!certificate || certificate->value.empty() || !key || key->value.empty()) {
            Problem(
                "Web", "Bind",
                "Bind=" + bind + " 不是 127.0.0.1，需要 [Tls] Certificate 和 PrivateKey，网页控制台不会启动");
        }
    }

    void CheckTexts() {
        for (const char* section : {"SysOption", "Fias"}) {
            const Found* peers = Option(section, "AllowedPeers");
            if (peers == nullptr) continue;
            std::size_t pos = 0;
            const std::string& list = peers->value;
            while (pos <= list.size()) {
                std::size_t comma = list.find(',', pos);
                if (comma == std::string::npos) comma = list.size();
                const std::string entry = platform::Trim(list.substr(pos, comma - pos));
                pos = comma + 1;
                if (!IsPeerEntry(entry))
                    Problem(section, "AllowedPeers",
                            "'" + entry + "' 不是 IPv4 地址或网段（如 10.0.0.0/24），监听时被忽略");
            }
        }
        if (const Found* flag = Option("DoorLockOptions", "HotelFlag"); flag && !flag->value.empty()) {
            std::optional<int32_t> value;
            try {
                value = StrToDecimalInt(flag->value);
            } catch (const platform::ConvertError&) {
            }
            if (!value || *value < 1 || *value > 16382)
                Problem("DoorLockOptions", "HotelFlag",
                        "酒店标识 '" + flag->value + "' 不是 1 到 16382 的数");
        }
        if (const Found* kind = Option("Database", "Kind")) {
            StoreSettings settings;
            settings.Kind = kind->value;
            if (!settings.IsSqlite() && !settings.IsPostgres())
                Problem("Database", "Kind",
                        "未知的数据库类型 '" + kind->value + "'（可选 sqlite、postgresql）");
        }
        if (const Found* conninfo = Option("Database", "Conninfo"); conninfo && !conninfo->value.empty()) {
            try {
                for (const auto& [parameter, path] : ConninfoFiles(conninfo->value))
                    CheckFile("Database", "Conninfo", parameter, path);
            } catch (const StoreError& e) {
                Problem("Database", "Conninfo", std::string("连接串无法识别: ") + e.what());
            }
        }
        if (const Found* encoding = Option("Fias", "Encoding")) {
            const iconv_t cd = iconv_open("UTF-8", encoding->value.c_str());
            if (cd == reinterpret_cast<iconv_t>(-1)) {
                Problem("Fias", "Encoding", "未知的编码 '" + encoding->value + "'");
            } else {
                iconv_close(cd);
            }
        }
        for (const char* key : {"DefaultCheckoutTime", "ArrivalTime"}) {
            const Found* time = Option("Fias", key);
            if (time == nullptr) continue;
            const std::string& t = time->value;
            const bool ok = t.size() == 5 && t[2] == ':' && std::isdigit(static_cast<unsigned char>(t[0])) &&
                            std::isdigit(static_cast<unsigned char>(t[1])) &&
                            std::isdigit(static_cast<unsigned char>(t[3])) &&
                            std::isdigit(static_cast<unsigned char>(t[4])) &&
                            std::stoi(t.substr(0, 2)) < 24 && std::stoi(t.substr(3, 2)) < 60;
            if (!ok) Problem("Fias", key, "时间 '" + t + "' 不是 HH:MM");
        }
        if (const Found* role = Option("Fias", "Role");
            role && !platform::EqualsIgnoringCase(role->value, "client") &&
            !platform::EqualsIgnoringCase(role->value, "server")) {
            Problem("Fias", "Role", "角色 '" + role->value + "' 应为 client 或 server");
        }
    }

    // A file a setting names must be there and readable by this account (the service's, when
    // the unit runs the check).
    void CheckFile(const std::string& section, const std::string& key, const std::string& what,
                   const std::string& path) {
        if (const std::string problem = platform::SettingFileProblem(path); !problem.empty())
            Problem(section, key, what + " 所指的文件不可用: " + problem);
    }

    // Every file a TLS setting names: opened as the programs open them, so a FIFO or a device in
    // a file's place is named here instead of holding the start.
    void CheckTlsFiles() {
        for (const char* section : {"Tls", "Fias"}) {
            for (const char* key : {"Certificate", "PrivateKey", "CAFile"}) {
                const Found* found = Option(section, key);
                if (found == nullptr || found->value.empty()) continue;
                if (const std::string problem = platform::SettingFileProblem(found->value); !problem.empty())
                    Problem(section, key, problem);
            }
        }
    }

    void CheckEncoders() {
        const EncoderSettings settings = LoadEncoderSettings(optionFile_);
        for (const std::string& line : settings.Ignored) Problem(optionFile_, 0, line);
        std::map<std::string, std::string> portOwners;
        const auto checkPort = [&](const std::string& section, const std::string& key,
                                   const std::string& port, const std::string& owner) {
            if (PortNumberOf(port) == 0) {
                Problem(section, key, "读卡器端口 '" + port + "' 不在 COM1 到 COM8 之间");
            } else if (auto [it, added] = portOwners.emplace(port, owner); !added) {
                Problem(section, key, "读卡器端口 " + port + " 已由读卡器 " + it->second + " 使用");
            }
        };
        std::vector<std::string> ids;
        if (settings.Encoders.empty()) {
            ids.push_back(kDefaultEncoderId);
            const Found* commPort = Option("DoorLockOptions", "CommPort");
            checkPort("DoorLockOptions", "CommPort", commPort ? commPort->value : "COM1", kDefaultEncoderId);
        } else {
            for (const auto& encoder : settings.Encoders) {
                ids.push_back(encoder.Id);
                checkPort("Encoders", encoder.Id, encoder.Port, encoder.Id);
            }
        }
        for (const auto& [address, id] : settings.Workstations) {
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                in_addr peer{htonl(address)};
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &peer, text, sizeof text);
                Problem("Workstations", text, "读卡器 '" + id + "' 不在 [Encoders] 中");
            }
        }
        for (const auto& [name, id] : settings.WorkstationNames) {
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                Problem("Workstations", name, "读卡器 '" + id + "' 不在 [Encoders] 中");
        }
    }

    // Without a password nothing opens the desk's guarded commands.
    void CheckPassword() {
        if (Option("SysOption", "Password")) return;
        const auto install = installValues_.find("Install");
        const bool initial = install != installValues_.end() &&
                             install->second.count(Lower("InitialPassword")) &&
                             !install->second.at(Lower("InitialPassword")).value.empty();
        if (input_.server) {
            // The build's initial password is published: the console does not take it.
            const Found* web = Option("Web", "PortNo");
            const std::optional<int32_t> port = web ? Integer(web->value) : std::nullopt;
            if (initial && port && *port > 0)
                Problem(optionFile_, 0,
                        "管理员密码仍是安装时的初始密码，网页控制台不接受它：请用 vorpade-passwd "
                        "设置新的管理员密码");
            return;
        }
        if (!initial)
            Problem(optionFile_, 0,
                    "没有管理员密码: [SysOption] 没有 Password，" + input_.installFile +
                        (installPresent_ ? " 中也没有 InitialPassword" : " 也不存在") +
                        "，任何密码都不被接受");
    }

    void CheckDatabase() {
        const StoreSettings settings = LoadStoreSettings(optionFile_);
        if (!settings.IsSqlite() && !settings.IsPostgres()) return;  // reported with the key
        if (auto problem = ProbeRecordStore(settings, input_.dataDirectory))
            Problem("Database", "Kind", "记录库无法使用: " + *problem);
    }

    const ConfigCheckInput& input_;
    const SettingsCatalog& catalog_;
    const std::string optionFile_;
    std::map<std::string, std::map<std::string, Found>> optionValues_;
    std::map<std::string, std::map<std::string, Found>> installValues_;
    bool installPresent_ = false;
    struct Entry {
        int file;  // 0: Option.ini, 1: Install.ini
        int line;
        std::string text;
    };
    std::vector<Entry> problems_;
};

}  // namespace

std::vector<std::string> CheckConfiguration(const ConfigCheckInput& input) {
    const SettingsCatalog catalog = BuildSettingsCatalog();
    return Checker(input, catalog).Run();
}

int RunConfigCheck(const char* program) {
    ConfigCheckInput input;
    input.dataDirectory = DataDirectory();
    input.installFile = InstallSettingFile(ExecutableDirectory());
    input.server = std::string(program) == "vorpaded";
    const std::vector<std::string> problems = CheckConfiguration(input);
    for (const std::string& problem : problems) std::printf("%s\n", problem.c_str());
    if (problems.empty())
        std::printf("%s: 设置检查未发现问题 (%sOption.ini)\n", program, input.dataDirectory.c_str());
    std::fflush(stdout);
    return problems.empty() ? 0 : 1;
}
