#include "app/ConfigCheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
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
#include "platform/AnsiCodec.h"
#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "platform/SettingFile.h"
#include "platform/Text.h"
#include "platform/Tls.h"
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

bool IsBeyondAscii(const std::string& bytes) {
    return std::any_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Whether `bytes` is well-formed UTF-8 that holds at least one character beyond ASCII: a file
// written as UTF-8, which the programs would read as CP936.
bool IsUtf8BeyondAscii(const std::string& bytes) {
    return IsBeyondAscii(bytes) && platform::DecodeRequest(bytes) == bytes;
}

// The file's physical lines as bytes, numbered as the INI reader numbers them (from 1); empty
// when the file cannot be read as a regular file.
std::vector<std::string> RawLines(const std::string& path) {
    std::vector<std::string> lines;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return lines;
    struct stat status {};
    std::string content;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        char buffer[8192];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) content.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t nl = content.find('\n', pos);
        if (nl == std::string::npos) nl = content.size();
        std::string line = content.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        pos = nl + 1;
    }
    return lines;
}

// Where a comment begins inside a value: a ";" or "#" at its start or after a blank (the
// programs read the whole rest of the line as the value); npos when there is none.
std::size_t CommentStart(const std::string& value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        if ((value[i] == ';' || value[i] == '#') && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t'))
            return i;
    }
    return std::string::npos;
}

// A value the reader takes whole because quotes enclose it (the quotes are dropped).
bool IsQuotedOnLine(const std::string& rawLine) {
    const std::size_t eq = rawLine.find('=');
    if (eq == std::string::npos) return false;
    const std::string value = platform::Trim(rawLine.substr(eq + 1));
    return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
           value.back() == value.front();
}

// A problem's text on one line: line breaks and tabs (a library's message may hold them) become
// blanks.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string ErrorText(int error) {
    switch (error) {
        case ENOENT:
            return "不存在";
        case ENOTDIR:
            return "路径中有一段不是目录";
        case EACCES:
            return "没有读取权限（检查文件和各级目录的权限，服务以用户 vorpade 运行）";
        default:
            return std::string("无法读取: ") + std::strerror(error);
    }
}

// A key line of the file, as the programs read it (the first in its section).
struct Found {
    int line = 0;
    std::string value;
    // The value ends in a comment: reported once, with the fix, and not again for what it does.
    bool commented = false;
};

// What a file a setting names is for, which decides what its mode may be.
enum class FileUse {
    Read,        // a certificate, a CA, a revocation list
    PrivateKey,  // refused when group or others may read or write it (the TLS keys, the password file)
    LibpqKey,    // the client key of a PostgreSQL connection: as the library allows it
};

class Checker {
public:
    Checker(const ConfigCheckInput& input, const SettingsCatalog& catalog)
        : input_(input), catalog_(catalog), optionFile_(input.dataDirectory + "Option.ini") {}

    std::vector<std::string> Run() {
        const bool options = ReadFile(optionFile_, "Option.ini", optionValues_);
        installPresent_ = ReadFile(input_.installFile, "Install.ini", installValues_);
        if (options) CheckValues();
        CheckPassword();
        CheckDatabase();
        // In the order of the files and their lines.
        std::stable_sort(problems_.begin(), problems_.end(), [](const Entry& a, const Entry& b) {
            return std::tie(a.file, a.line) < std::tie(b.file, b.line);
        });
        std::vector<std::string> lines;
        for (const Entry& problem : problems_) lines.push_back(problem.text);
        return lines;
    }

private:
    // Every problem is one line "file:line: text"; what concerns a whole file stands at its line 1.
    void Problem(const std::string& file, int line, const std::string& text) {
        const int at = std::max(line, 1);
        problems_.push_back(
            {file == optionFile_ ? 0 : 1, at, OneLine(file + ":" + std::to_string(at) + ": " + text)});
    }
    // A problem of one setting, at its line; a setting the file leaves out (its default is at
    // fault) at its section's line. Nothing more is said of a value whose comment was reported.
    void Problem(const std::string& section, const std::string& key, const std::string& text) {
        const Found* found = Option(section, key);
        if (found && found->commented) return;
        Problem(optionFile_, found ? found->line : SectionLine(section),
                "[" + section + "] " + key + ": " + text);
    }

    int SectionLine(const std::string& section) const {
        const auto found = sectionLines_.find(Lower(section));
        return found == sectionLines_.end() ? 1 : found->second;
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
        const std::vector<std::string> raw = RawLines(path);
        CheckEncoding(path, raw);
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
                    if (kind == "Option.ini") sectionLines_.emplace(Lower(section->name), line.number);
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
            Found& found = keys.emplace(Lower(line.name), Found{line.number, line.value}).first->second;
            const std::size_t rawIndex = static_cast<std::size_t>(line.number - 1);
            CheckComment(path, sectionName, line.name, found,
                         rawIndex < raw.size() && IsQuotedOnLine(raw[rawIndex]));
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

    // The programs read the setting files as CP936: a file saved as UTF-8 garbles every Chinese
    // character in it without a word.
    void CheckEncoding(const std::string& path, const std::vector<std::string>& raw) {
        std::string all;
        for (const std::string& line : raw) all += line + '\n';
        if (all.rfind("\xEF\xBB\xBF", 0) == 0) all.erase(0, 3);
        if (!IsUtf8BeyondAscii(all)) return;
        int first = 1;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const std::string line =
                i == 0 && raw[0].rfind("\xEF\xBB\xBF", 0) == 0 ? raw[0].substr(3) : raw[i];
            if (IsBeyondAscii(line)) {
                first = static_cast<int>(i + 1);
                break;
            }
        }
        Problem(path, first,
                "文件是 UTF-8 编码，程序按 CP936 (GBK) 读取，其中的中文会读成乱码；请以 GBK (CP936) "
                "编码另存这个文件");
    }

    // A comment after a value is read as part of the value; the fix is the value alone.
    void CheckComment(const std::string& path, const std::string& section, const std::string& key,
                      Found& found, bool quoted) {
        if (quoted) return;
        const std::size_t comment = CommentStart(found.value);
        if (comment == std::string::npos) return;
        found.commented = true;
        const std::string value = platform::Trim(found.value.substr(0, comment));
        Problem(path, found.line,
                "[" + section + "] " + key + ": 值 '" + found.value +
                    "' 的后面是注释，程序把注释也读作值（数值按默认值处理）；改为 " + key + "=" + value +
                    "，注释另起一行，以 ; 开头");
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

    // The checked program's default of a setting.
    std::string Default(const platform::SettingInfo& setting) const {
        return input_.server && !setting.serverDefault.empty() ? setting.serverDefault : setting.deskDefault;
    }

    // The value the programs use: the file's when it is there, else the default.
    std::string Value(const CatalogSection& section, const CatalogSetting& entry) const {
        const Found* found = Option(section.name, entry.setting.key);
        return found ? found->value : Default(entry.setting);
    }
    // The same by name, for a setting of the catalogue.
    std::string Value(const std::string& section, const std::string& key) const {
        const CatalogSection* found = catalog_.Find("Option.ini", section);
        for (const CatalogSetting& entry : found->settings) {
            if (platform::EqualsIgnoringCase(entry.setting.key, key)) return Value(*found, entry);
        }
        return {};
    }
    std::string Text(const std::string& section, const std::string& key) const {
        const Found* found = Option(section, key);
        return found ? found->value : std::string();
    }

    void CheckValues() {
        // Every number and switch must read as one, within the values that make sense for it.
        for (const CatalogSection& section : catalog_.sections) {
            if (section.file != "Option.ini" || section.freeKeys) continue;
            for (const CatalogSetting& entry : section.settings) {
                const platform::SettingInfo& setting = entry.setting;
                const Found* found = Option(section.name, setting.key);
                if (!found || setting.type == platform::SettingInfo::Type::Text) continue;
                const std::optional<int32_t> number = Integer(found->value);
                if (!number) {
                    Problem(section.name, setting.key,
                            (found->value.empty() ? std::string("值为空")
                                                  : "值 '" + found->value + "' 不是整数") +
                                "，程序按默认值 " + Default(setting) + " 处理");
                } else if (setting.ranged && (*number < setting.minimum || *number > setting.maximum)) {
                    if (setting.type == platform::SettingInfo::Type::Boolean) {
                        Problem(section.name, setting.key,
                                "值 " + found->value + " 应为 0 或 1（程序按 " + (*number != 0 ? "1" : "0") +
                                    " 处理）");
                    } else {
                        Problem(section.name, setting.key,
                                "值 " + found->value + " 不在 " + std::to_string(setting.minimum) + " 到 " +
                                    std::to_string(setting.maximum) + " 之间");
                    }
                }
            }
        }
        CheckPorts();
        CheckTexts();
        CheckTls();
        CheckFiles();
        CheckEncoders();
    }

    // A listening port's value, when it is one that can be listened on (a value out of its
    // range or that is no number is reported with the value).
    std::optional<int32_t> ListeningPort(const std::string& section, const std::string& key) const {
        const std::optional<int32_t> port = Integer(Value(section, key));
        if (!port || *port < 1 || *port > 65535) return std::nullopt;
        return port;
    }

    // Every port this server listens on, of every section, against every other.
    void CheckPorts() {
        struct Port {
            const char* section;
            const char* key;
            std::string name;  // how a clash names it
        };
        std::vector<Port> ports = {{"SysOption", "DoorlockPortNo", "DoorlockPortNo"},
                                   {"SysOption", "PolicePortNo", "PolicePortNo"},
                                   {"SysOption", "MemberPortNo", "MemberPortNo"},
                                   {"SysOption", "MetricsPort", "MetricsPort"},
                                   {"Tls", "PortNo", "[Tls] PortNo"}};
        // The link listens only in the server role; as a client its port is the PMS's.
        if (platform::EqualsIgnoringCase(Value("Fias", "Role"), "server"))
            ports.push_back({"Fias", "Port", "[Fias] Port"});
        ports.push_back({"Web", "PortNo", "[Web] PortNo"});
        ports.push_back({"Api", "PortNo", "[Api] PortNo"});
        std::map<int32_t, std::string> taken;
        for (const Port& port : ports) {
            const std::optional<int32_t> number = ListeningPort(port.section, port.key);
            if (!number) continue;  // off, or reported with its value
            if (auto [it, added] = taken.emplace(*number, port.name); !added)
                Problem(port.section, port.key,
                        "端口 " + std::to_string(*number) + " 已由 " + it->second + " 使用");
        }
        CheckHttpBind("Web", "网页控制台");
        CheckHttpBind("Api", "发卡接口");
    }

    // The web console or the key API, when on: an IPv4 address, and off this machine the [Tls]
    // files it speaks HTTPS with.
    void CheckHttpBind(const char* section, const std::string& what) {
        const std::optional<int32_t> port = Integer(Value(section, "PortNo"));
        if (!port || *port == 0) return;
        const std::string bind = Value(section, "Bind");
        in_addr address{};
        if (inet_pton(AF_INET, bind.c_str(), &address) != 1) {
            Problem(section, "Bind", "'" + bind + "' 不是 IPv4 地址，" + what + "不会启动");
            return;
        }
        if (bind == "127.0.0.1") return;
        if (Text("Tls", "Certificate").empty() || Text("Tls", "PrivateKey").empty()) {
            Problem(section, "Bind",
                    "Bind=" + bind + " 不是 127.0.0.1，需要 [Tls] Certificate 和 PrivateKey，" + what +
                        "不会启动");
        }
    }

    void CheckTexts() {
        for (const char* section : {"SysOption", "Fias"}) {
            const Found* peers = Option(section, "AllowedPeers");
            if (peers == nullptr || peers->commented) continue;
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
        if (Integer(Value("Fias", "Enabled")).value_or(0) != 0 &&
            platform::EqualsIgnoringCase(Value("Fias", "Role"), "client") && Value("Fias", "Host").empty())
            Problem("Fias", "Host", "Role=client 需要 PMS 的地址 Host，链路无处连接");
        // A name or an address alone (one colon is a port written into it; an IPv6 address has more).
        if (const Found* host = Option("Fias", "Host");
            host && (host->value.find_first_of(" \t/") != std::string::npos ||
                     std::count(host->value.begin(), host->value.end(), ':') == 1))
            Problem("Fias", "Host", "'" + host->value + "' 不是主机名或地址（端口写在 Port 中）");
    }

    // What a TLS end needs besides readable files: a certificate with its key, and for the link
    // a CA to check the PMS by.
    void CheckTls() {
        const bool certificate = !Text("Tls", "Certificate").empty(),
                   key = !Text("Tls", "PrivateKey").empty();
        const std::optional<int32_t> port = ListeningPort("Tls", "PortNo");
        if (port && !certificate && !key)
            Problem("Tls", "PortNo", "TLS 端口需要 Certificate 和 PrivateKey，没有它们时 TLS 端口不启动");
        CheckPair("Tls");
        if (Integer(Value("Fias", "Tls")).value_or(0) == 0) {
            CheckPair("Fias");
            return;
        }
        if (Text("Fias", "CAFile").empty())
            Problem("Fias", "Tls", "Tls=1 需要 CAFile（用来校验 PMS 的证书），没有它链路不会连接");
        if (platform::EqualsIgnoringCase(Value("Fias", "Role"), "server") &&
            (Text("Fias", "Certificate").empty() || Text("Fias", "PrivateKey").empty())) {
            Problem("Fias", "Role",
                    "Role=server 且 Tls=1 需要 Certificate 和 PrivateKey，没有它们链路不会启动");
            return;
        }
        CheckPair("Fias");
    }

    // A certificate without its key, or a key without its certificate.
    void CheckPair(const std::string& section) {
        const bool certificate = !Text(section, "Certificate").empty(),
                   key = !Text(section, "PrivateKey").empty();
        if (certificate && !key)
            Problem(section, "Certificate", "设置了 Certificate 而没有 PrivateKey，两者应一同设置");
        if (key && !certificate)
            Problem(section, "PrivateKey", "设置了 PrivateKey 而没有 Certificate，两者应一同设置");
    }

    // Every file a setting names: there, a regular file, readable by this account (the
    // service's, when the unit runs the check), a key not open to others, and a certificate that
    // is one, in force and matches its key.
    void CheckFiles() {
        for (const char* section : {"Tls", "Fias"}) {
            const std::string certificate = Text(section, "Certificate"), key = Text(section, "PrivateKey");
            const bool certificateOk =
                !certificate.empty() && CheckFile(section, "Certificate", "", certificate, FileUse::Read);
            const bool keyOk = !key.empty() && CheckFile(section, "PrivateKey", "", key, FileUse::PrivateKey);
            if (certificateOk) CheckCertificate(section, "Certificate", certificate);
            if (certificateOk && keyOk) {
                try {
                    if (!platform::KeyMatchesCertificate(certificate, key))
                        Problem(section, "PrivateKey", "私钥 " + key + " 与证书 " + certificate + " 不匹配");
                } catch (const platform::TlsError& e) {
                    Problem(section, "PrivateKey", e.what());
                }
            }
        }
        for (const auto& [section, key] : {std::pair{"Tls", "ClientCA"}, std::pair{"Fias", "CAFile"}}) {
            const std::string ca = Text(section, key);
            if (!ca.empty() && CheckFile(section, key, "", ca, FileUse::Read))
                CheckCertificate(section, key, ca);
        }
        if (const Found* conninfo = Option("Database", "Conninfo"); conninfo && !conninfo->value.empty()) {
            try {
                for (const auto& [parameter, path] : ConninfoFiles(conninfo->value)) {
                    const FileUse use = parameter == "sslkey"     ? FileUse::LibpqKey
                                        : parameter == "passfile" ? FileUse::PrivateKey
                                                                  : FileUse::Read;
                    CheckFile("Database", "Conninfo", parameter, path, use);
                }
            } catch (const StoreError& e) {
                Problem("Database", "Conninfo", std::string("连接串无法识别: ") + e.what());
            }
        }
    }

    // One file a setting names (`what`: the part of the value that names it, if not the whole);
    // true when it can be read.
    bool CheckFile(const std::string& section, const std::string& key, const std::string& what,
                   const std::string& path, FileUse use) {
        const std::string named = (what.empty() ? "" : what + " 所指的") + "文件 " + path;
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) {
            Problem(section, key, named + " " + ErrorText(errno));
            return false;
        }
        if (!S_ISREG(status.st_mode)) {
            Problem(section, key, named + " 不是普通文件");
            return false;
        }
        if (::access(path.c_str(), R_OK) != 0) {
            Problem(section, key, named + " " + ErrorText(errno));
            return false;
        }
        const mode_t open = status.st_mode & (S_IRWXG | S_IRWXO);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        if (use == FileUse::PrivateKey && open != 0) {
            Problem(section, key,
                    named + " 的权限为 " + mode + "，组或其他用户可以访问（应为 0600 或 0400: chmod 600 " +
                        path + "）");
            return false;
        }
        // The library takes a key of its owner at 0600 or less, one of root's at 0640 or less.
        if (use == FileUse::LibpqKey && (status.st_uid == 0 ? (open & ~S_IRGRP) != 0 : open != 0)) {
            Problem(section, key,
                    named + " 的权限为 " + mode + "，PostgreSQL 的客户端库不会使用它（应为 0600: chmod 600 " +
                        path + "）");
            return false;
        }
        return true;
    }

    void CheckCertificate(const std::string& section, const std::string& key, const std::string& path) {
        try {
            const platform::CertificateInfo info = platform::ReadCertificate(path);
            if (info.expired)
                Problem(section, key, "证书 " + path + " 已于 " + info.notAfter + " (UTC) 过期");
            if (info.notYetValid)
                Problem(section, key, "证书 " + path + " 要到 " + info.notBefore + " (UTC) 才生效");
        } catch (const platform::TlsError& e) {
            Problem(section, key, e.what());
        }
    }

    void CheckEncoders() {
        const EncoderSettings settings = LoadEncoderSettings(optionFile_);
        for (const std::string& line : settings.Ignored) {
            // Each names the key it left out last.
            const std::string key = line.substr(line.rfind(": ") + 2);
            const Found* found = Option("Workstations", key);
            if (found == nullptr) found = Option("Encoders", key);
            Problem(optionFile_, found ? found->line : 0, line);
        }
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
            Problem(optionFile_, SectionLine("SysOption"),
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
    std::map<std::string, int> sectionLines_;  // Option.ini: lower-case section -> its line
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
