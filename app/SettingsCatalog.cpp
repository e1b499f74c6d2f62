/*
 * Builds a catalogue of the INI settings in memory and prints it as a Markdown page.
 * BuildSettingsCatalog lays out the sections in the order the page shows them, filling them from
 * the rows the owning units return and from a few rows written by hand. It then joins those rows
 * with kMeanings by section and key, and records what found no partner on either side.
 * SettingsReference turns a finished catalogue into tables and changes nothing in it. No state is
 * kept between calls, so two calls to the builder give independent catalogues.
 */
#include "app/SettingsCatalog.h"

#include <set>
#include <sstream>
#include <utility>

#include "api/ApiOptions.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/EncoderPool.h"
#include "fias/FiasOptions.h"
#include "platform/Text.h"
#include "shell/SysOptionUnit.h"
#include "shell/TlsOptions.h"
#include "store/RecordStore.h"
#include "web/WebOptions.h"

namespace {

// Display text for the column of reading programs: it is printed as it stands, and nothing here
// parses it.
constexpr const char* kDesk = "vorpade";
constexpr const char* kServers = "vorpade, vorpaded";
constexpr const char* kServersAndAdmin = "vorpade, vorpaded, vorpade-admin";

// One line for each key of the settings tables: a key added to a table needs its line here, or
// the reference (and its check in the tests) names it as missing. `programs` empty: the
// section's.
struct Meaning {
    // Section and key identify a line together, because keys repeat between sections: PortNo
    // stands under Tls, Web and Api, with a different text for each.
    const char* section;
    const char* key;
    const char* text;
    const char* programs = "";
};

// The order of these lines has no effect on the page, whose rows follow the settings tables; lines
// of Fias and Encoders can therefore stand mixed. If two lines had the same section and key, the
// later text would win, because the join does not stop at its first match.
const Meaning kMeanings[] = {
    {"SysOption", "Password",
     "管理员密码，以 Argon2id 散列保存（“修改密码”写入）；没有这个键时用 Install.ini 的初始密码", kDesk},
    {"SysOption", "DoorlockPortNo", "门锁接口的监听端口（TCP，所有 IPv4 地址）"},
    {"SysOption", "PolicePortNo", "公安接口（--kind police）的监听端口"},
    {"SysOption", "MemberPortNo", "会员卡接口（--kind member）的监听端口"},
    {"SysOption", "ScanPortNo", "保留：保存但不使用"},
    {"SysOption", "AllowedPeers",
     "允许连接监听端口的 IPv4 地址或网段（CIDR），以逗号分隔；其他地址的连接立即关闭并记入日志"},
    {"SysOption", "MetricsPort", "健康和指标端点（/health、/metrics，只在 127.0.0.1 上）的端口；0 关闭"},
    {"SysOption", "ReadTimeoutSeconds", "连接发送请求的最长秒数，超过时不回复即关闭；0 不限"},
    {"SysOption", "MaxConnections", "同时服务的连接数；满时先关闭最早的尚未发来任何数据的连接；0 不限"},
    {"SysOption", "MaxConnectionsPerPeer",
     "每个监听端口上同一地址同时的连接数；满时先关闭该地址最早的尚未发来任何数据的连接，都已发来数据时拒绝新"
     "连接；0 不限"},
    {"SysOption", "KeepLogDays",
     "每日日志保留的天数：更早的日志文件在启动时和每天删除一次，并在日志中记一行；0 全部保留。"
     "建议服务设为 180"},
    {"DoorlockOption", "DelayMinutes", "写在客人卡上的开始时间提前的分钟数"},
    {"DoorlockOption", "DelayMinutes2", "写在客人卡上的离店时间推后的分钟数"},
    {"DoorlockOption", "UseNativeDoorlockDb",
     "1：卡的开始时间取自记录库（新卡为当前时间，副卡为房间记录的入住时间），而不是请求"},
    {"DoorlockOption", "SaveDoorlockRecord", "1：每次发卡在记录库中记一条发卡记录"},
    {"DoorlockOption", "EncoderWaitSeconds", "请求等待读卡器的最长秒数，超过时回复 409 编码器忙；0 一直等"},
    {"DoorlockOption", "ExtendedReplies",
     "1：回复带回请求的 RequestID，无法读取的请求回复 400 请求格式错误，而不是不回复即关闭"},
    {"DoorLockOptions", "CommPort", "读卡器的串口，COM1 到 COM8（没有 [Encoders] 时的唯一读卡器）"},
    {"DoorLockOptions", "HotelFlag", "酒店标识（1 到 16382）；没有时不能发客人卡", kServersAndAdmin},
    {"DoorLockOptions", "FDoorLockType", "门锁类型（选项窗口中选择）"},
    {"DoorLockOptions", "CurrentCardNo",
     "卡号计数：每张卡写卡前保存，不会重复；Kind=postgresql 时卡号取自数据库，之后写回这里",
     kServersAndAdmin},
    {"Database", "Kind", "记录库：sqlite（数据目录中的 Client.db）或 postgresql（多台前台共用）"},
    {"Database", "Conninfo", "PostgreSQL 的 libpq 连接串；密码不写在这里，写在 .pgpass 中"},
    {"Database", "CardTrail", "1：Client.db 也记录每次卡操作（T_CardEvent）；PostgreSQL 总是记录"},
    {"Database", "StatementTimeoutSeconds", "PostgreSQL 每一步（连接也算）最长的秒数"},
    {"Database", "SpoolAlarmSeconds",
     "暂存文件（RecordSpool.txt）中最早一行等待超过这么多秒时 /health 为 503，控制台状态页标红"},
    {"Database", "FailoverGap",
     "PostgreSQL：前台第一次遇到新的主库（系统标识或时间线变了）时，卡号计数向前跳过的号数；0 不跳"},
    {"Database", "TransactionPooling",
     "1：经事务模式的连接池（pgbouncer）连接 PostgreSQL，每个事务自己设置时限和隔离级别"},
    {"Fias", "Enabled", "1：启用 FIAS 钥匙卡接口（与 PMS 的链路）"},
    {"Fias", "Role", "client：连接 PMS 的 Host:Port；server：在 Port 上等待 PMS 连接（只接受 AllowedPeers）"},
    {"Fias", "Host", "PMS 的 FIAS 接口地址（Role=client 时）"},
    {"Fias", "Port", "PMS 的 FIAS 接口端口；Role=server 时为本机监听的端口"},
    {"Fias", "AllowedPeers", "Role=server 时允许连接的 PMS 地址，格式同 [SysOption] AllowedPeers"},
    {"Fias", "Encoding", "记录文本的编码（iconv 的名称）"},
    {"Fias", "ReconnectSeconds", "连接断开或连不上后第一次等待的秒数；之后每次加倍，最多 60"},
    {"Fias", "DefaultCheckoutTime", "KR 记录没有 DT 时的离店时间（HH:MM）"},
    {"Fias", "ArrivalTime", "KR 的 GA（到达日期）晚于今天时，入住从这一时刻开始（HH:MM）"},
    {"Fias", "StartLink", "1：连接后由本机发送 LS 和链路描述，用于等待对方开始的 PMS"},
    {"Fias", "LinkAliveSeconds",
     "链路空闲这么多秒后发送 LA；三倍时间内未收到 PMS 任何记录则重新连接；0 不检查"},
    {"Fias", "AnswerWithinSeconds", "记录到达后这么多秒内未能在编码器上开始，答复 BY（编码器忙）；0 不限"},
    {"Fias", "NextCardSeconds", "K# 要求多张卡时，每张后续空白卡最多等待的秒数"},
    {"Fias", "KeepAnswerSeconds",
     "制卡或注销卡完成时 PMS 连接已断开：答复（KA）保留这么多秒，在下一次连接的链路记录之后先发送；"
     "每条链路最多保留 100 条"},
    {"Encoders", "NextCardSeconds",
     "排在另一个请求之后的请求，若读卡器上仍是前一个请求刚写好的卡，最多等待这么多秒让人换卡；"
     "未换卡则答复编码器忙（请更换卡片），不写卡"},
    {"Encoders", "ProbeSeconds",
     "每隔这么多秒询问空闲的读卡器是否应答（不鸣响、不动卡）；不应答时标为未连接；0 不询问"},
    {"Fias", "Tls", "1：链路使用 TLS（两种角色都可以）"},
    {"Fias", "CAFile", "Tls=1 时校验 PMS 证书的 CA（PEM）；Role=client 时证书还必须写有 Host 的名称"},
    {"Fias", "Certificate", "本机的证书（PEM）：Role=client 时两项都设置才出示，Role=server 时必须设置"},
    {"Fias", "PrivateKey", "本机证书的私钥（PEM）；组和其他用户不得读写"},
    {"Tls", "PortNo", "TLS 请求端口（所有 IPv4 地址）：与明文端口同样的请求和 AllowedPeers；0 不监听"},
    {"Tls", "Certificate", "本机的证书链文件（PEM）"},
    {"Tls", "PrivateKey", "本机证书的私钥文件（PEM）；组和其他用户不得读写，否则 TLS 端口不启动"},
    {"Tls", "ClientCA",
     "设置时每个客户端必须出示由这个 CA（PEM）签发的证书，证书名（CN，否则第一个 DNS 名）即工作站名"},
    {"Web", "PortNo", "网页控制台（只读：状态、制卡记录、图表、房间）的端口；0 关闭"},
    {"Web", "Bind",
     "网页控制台监听的 IPv4 地址；127.0.0.1 以外的地址必须设置 [Tls] Certificate 和 PrivateKey，"
     "此时只用 HTTPS，否则控制台不启动"},
    {"Web", "HostNames",
     "网页控制台还可用的主机名（逗号分隔，如 DNS 名或反向代理的名字）；请求的 Host 必须是 Bind 的地址、"
     "本机监听时的 localhost 或这里的名字，否则回复 421"},
    {"Web", "Conninfo",
     "共享记录库时控制台自己的 libpq 连接串（用只读角色，前台角色不能读回记录）；空：用 [Database] Conninfo"},
    {"Api", "PortNo",
     "HTTP 发卡接口（JSON：发卡、读卡、注销卡，令牌由 vorpade-admin api-token 管理）的端口；0 关闭"},
    {"Api", "Bind",
     "发卡接口监听的 IPv4 地址；127.0.0.1 以外的地址必须设置 [Tls] Certificate 和 PrivateKey，"
     "此时只用 HTTPS，否则发卡接口不启动"},
    {"Api", "KeySeconds", "每个发卡请求从到达起这么多秒内完成，否则不开始（回复 504，不写卡）"},
    {"Api", "IdempotencyHours", "Idempotency-Key 及其答复保留的小时数；其间同一个键的重试得到同一个答复"},
    {"Install", "InitialPassword",
     "安装时的管理员初始密码（散列，由构建或 vorpade-passwd 写入）；Option.ini 没有 Password 时有效"},
};

// Picks the rows of one section out of a table that may hold several: the table of TSysOption
// serves both SysOption and DoorlockOption. The order of the table is kept. Meaning and programs
// stay empty, which is the sign for BuildSettingsCatalog to look them up in kMeanings.
std::vector<CatalogSetting> FromTable(const std::string& section,
                                      const std::vector<platform::SettingInfo>& table) {
    std::vector<CatalogSetting> settings;
    for (const platform::SettingInfo& setting : table) {
        // Ignoring case does not mix up DoorlockOption and DoorLockOptions: the final s still
        // keeps them apart.
        if (platform::EqualsIgnoringCase(setting.section, section)) settings.push_back({setting, "", ""});
    }
    return settings;
}

// Makes a row for a key added by hand instead of through FromTable. Type, range and server default
// are left at what SettingInfo starts with.
platform::SettingInfo TextSetting(const char* section, const char* key, const char* fallback, bool saved) {
    platform::SettingInfo info;
    info.section = section;
    info.key = key;
    info.deskDefault = fallback;
    info.saved = saved;
    return info;
}

// The settings are taken by value and moved in, so a caller can pass the result of FromTable
// directly, or leave them out and push rows afterwards.
CatalogSection Section(const char* file, const char* name, const char* meaning, const char* programs,
                       std::vector<CatalogSetting> settings = {}) {
    CatalogSection section;
    section.file = file;
    section.name = name;
    section.meaning = meaning;
    section.programs = programs;
    section.settings = std::move(settings);
    return section;
}

// For sections where the site chooses the keys. The caller still adds a placeholder row for such a
// key, and may add fixed keys beside it, as Encoders does.
CatalogSection FreeKeySection(const char* name, const char* meaning, const char* keyName) {
    CatalogSection section = Section("Option.ini", name, meaning, kServers);
    section.freeKeys = true;
    section.keyName = keyName;
    return section;
}

// The bounds are shown only for an integer marked as ranged: with minimum 1 and maximum 8 the cell
// reads "整数，1 到 8".
std::string TypeName(const platform::SettingInfo& setting) {
    switch (setting.type) {
        case platform::SettingInfo::Type::Integer:
            if (setting.ranged)
                return "整数，" + std::to_string(setting.minimum) + " 到 " + std::to_string(setting.maximum);
            return "整数";
        case platform::SettingInfo::Type::Boolean:
            return "0/1";
        // Text leaves the switch and shares the final return with a value outside the enumeration.
        // With no default label, a compiler that warns about unhandled enumerators can point here
        // when a type is added.
        case platform::SettingInfo::Type::Text:
            break;
    }
    return "文本";
}

// A table cell: no line breaks, and the table's own separator written as text.
std::string Cell(const std::string& text) {
    // A bare | would start a new column and a line break would end the table row. So "a|b" becomes
    // "a\|b", and a CR LF pair becomes two spaces.
    std::string out;
    for (char c : text) {
        if (c == '|') {
            out += "\\|";
        } else if (c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// An empty value gets a visible word, since a pair of backticks around nothing would not show as
// code. The text is not escaped here; SettingsReference passes the result through Cell.
std::string Code(const std::string& text) {
    return text.empty() ? "（空）" : "`" + text + "`";
}

}  // namespace

// The file name must match exactly, while the section name may differ in case. The pointer leads
// into this catalogue's own vector: it is valid only while the catalogue lives and its sections
// are not added to or moved.
const CatalogSection* SettingsCatalog::Find(const std::string& file, const std::string& name) const {
    for (const CatalogSection& section : sections) {
        if (section.file == file && platform::EqualsIgnoringCase(section.name, name)) return &section;
    }
    return nullptr;
}

// Works in two passes: first the sections and their rows, then the join with kMeanings. The join
// comes last because it needs the complete set of rows before it can tell which meanings were left
// without a setting.
SettingsCatalog BuildSettingsCatalog() {
    SettingsCatalog catalog;
    // Fetched once and filtered twice below, for SysOption and for DoorlockOption.
    const std::vector<platform::SettingInfo> sysOptions = TSysOption::Settings();

    CatalogSection sysOption =
        Section("Option.ini", "SysOption", "接口服务器本身：端口、管理员密码、连接限制、日志", kServers);
    // Pushed before the rows of the table, so the password is the first row of its section. Its
    // meaning is empty here and comes from kMeanings like that of a table row.
    sysOption.settings.push_back({TextSetting("SysOption", "Password", "", true), "", ""});
    for (auto& setting : FromTable("SysOption", sysOptions)) sysOption.settings.push_back(setting);
    catalog.sections.push_back(std::move(sysOption));

    catalog.sections.push_back(Section("Option.ini", "DoorlockOption", "门锁请求的处理", kServers,
                                       FromTable("DoorlockOption", sysOptions)));
    catalog.sections.push_back(Section("Option.ini", "DoorLockOptions",
                                       "读卡器、酒店标识和卡号计数（与 [DoorlockOption] 是两个不同的节）",
                                       kServers, FromTable("DoorLockOptions", TDoorLockOptions::Settings())));

    CatalogSection encoders = FreeKeySection("Encoders",
                                             "多个读卡器：每行 编号=端口（1=COM1）；编号最多 8 个字符，"
                                             "第一个是默认读卡器；没有这个节时只有编号 1，端口为 "
                                             "[DoorLockOptions] CommPort",
                                             "<编号>");
    // The placeholder row brings its own meaning, so the join below passes over it and needs no
    // line for it in kMeanings. The fixed keys of the same section follow it and do get their
    // texts there.
    encoders.settings.push_back(
        {TextSetting("Encoders", "<编号>", "", false), "读卡器的串口，COM1 到 COM8", ""});
    for (CatalogSetting& setting : FromTable("Encoders", EncoderSettings::Settings()))
        encoders.settings.push_back(std::move(setting));
    catalog.sections.push_back(std::move(encoders));

    CatalogSection workstations = FreeKeySection(
        "Workstations",
        "PMS 工作站的请求没有指定读卡器时用哪一个：每行 IPv4 地址=读卡器编号；[Tls] 设置了 PortNo 和 "
        "ClientCA 时也可以是 TLS 客户端证书名=读卡器编号（证书名不分大小写，优先于地址）",
        "<IPv4 地址>");
    workstations.settings.push_back(
        {TextSetting("Workstations", "<IPv4 地址>", "", false), "[Encoders] 中的读卡器编号", ""});
    // A second placeholder, because the free key of this section can take two forms, an address or
    // a certificate name.
    workstations.settings.push_back(
        {TextSetting("Workstations", "<证书名>", "", false), "[Encoders] 中的读卡器编号", ""});
    catalog.sections.push_back(std::move(workstations));

    // The admin program is named for the whole section here, so the Database lines of kMeanings
    // need no programs of their own.
    catalog.sections.push_back(Section("Option.ini", "Database", "记录库", kServersAndAdmin,
                                       FromTable("Database", StoreSettingTable())));
    catalog.sections.push_back(Section("Option.ini", "Fias", "FIAS 钥匙卡接口（只读取，从不写回）", kServers,
                                       FromTable("Fias", FiasOptions::Settings())));

    catalog.sections.push_back(Section("Option.ini", "Tls",
                                       "TLS 请求端口（只读取，从不写回；SIGUSR1 重新读取证书和私钥）",
                                       kServers, FromTable("Tls", TlsOptions::Settings())));

    catalog.sections.push_back(Section(
        "Option.ini", "Web", "网页控制台（只读取，从不写回；用管理员密码登录，不能发卡、注销或修改任何设置）",
        kServers, FromTable("Web", WebOptions::Settings())));

    catalog.sections.push_back(Section("Option.ini", "Api", "HTTP 发卡接口（只读取，从不写回）", kServers,
                                       FromTable("Api", ApiOptions::Settings())));

    CatalogSection install = Section(
        "Install.ini", "Install", "安装设置：程序旁的 Install.ini，否则 /etc/vorpade/Install.ini", kServers);
    install.settings.push_back({TextSetting("Install", "InitialPassword", "", false), "", ""});
    catalog.sections.push_back(std::move(install));

    // Collects the meanings that found a setting. The pair is needed because a key alone is
    // ambiguous: Conninfo occurs in both Database and Web.
    std::set<std::pair<std::string, std::string>> used;
    for (CatalogSection& section : catalog.sections) {
        for (CatalogSetting& entry : section.settings) {
            // A row that already has a meaning is finished. The join fills gaps and does not
            // overwrite a text written above.
            if (!entry.meaning.empty()) continue;
            bool found = false;
            for (const Meaning& meaning : kMeanings) {
                // This comparison is exact, case included, unlike the one in FromTable. A meaning
                // spelled with other capitals than the table's key therefore ends up in
                // meaningWithoutSetting, and its setting in withoutMeaning.
                if (section.name != meaning.section || entry.setting.key != meaning.key) continue;
                entry.meaning = meaning.text;
                // A line's own programs win over those of the section. HotelFlag, for example,
                // names the admin program too, while the other keys of DoorLockOptions except
                // CurrentCardNo take the section's two servers.
                entry.programs = *meaning.programs != '\0' ? meaning.programs : section.programs;
                used.insert({meaning.section, meaning.key});
                found = true;
            }
            // A missing meaning is recorded and does not stop the build, so one run lists the gaps
            // together and the page can still be printed, with an empty cell.
            if (!found) catalog.withoutMeaning.push_back("[" + section.name + "] " + entry.setting.key);
            // Matters for a row without a meaning: a matched row has its programs from the loop
            // above.
            if (entry.programs.empty()) entry.programs = section.programs;
        }
    }
    // The reverse check: a line left behind after its key was removed or renamed in a table shows
    // up here.
    for (const Meaning& meaning : kMeanings) {
        if (!used.count({meaning.section, meaning.key}))
            catalog.meaningWithoutSetting.push_back("[" + std::string(meaning.section) + "] " + meaning.key);
    }
    return catalog;
}

// Output follows the catalogue's order exactly, with nothing sorted, so the same catalogue gives
// the same text and a changed setting shows as a small difference in the generated page.
std::string SettingsReference(const SettingsCatalog& catalog) {
    std::ostringstream out;
    out << "<!-- 由 vorpade-settings-reference 从各设置表生成，请勿手改；"
           "改设置表或其说明后运行 scripts/settings-reference.sh -->\n\n"
        << "# 设置参考\n\n"
        << "设置在数据目录的 `Option.ini` 中（CP936 文本；数据目录依次为 `--data`、`$VORPADE_HOME`、"
           "`$STATE_DIRECTORY`、程序所在目录），安装设置在 `Install.ini` 中。节和键不分大小写，"
           "同名的节或键只有第一个有效；整数可写十进制，或在 `$`、`0x` 后写十六进制；"
           "无法识别的值按默认值处理。`vorpade --check-config` 和 `vorpaded --check-config` "
           "逐行列出设置中的问题。\n\n"
        << "“默认值”一栏中 vorpaded 有自己默认值的写作“vorpade 的 / vorpaded 的”。\n";
    for (const CatalogSection& section : catalog.sections) {
        // The full stop is added here, so the meaning of a section is written without one. It is a
        // paragraph and not a table cell, hence no escaping.
        out << "\n## " << section.file << " [" << section.name << "]\n\n" << section.meaning << "。\n\n";
        out << "| 键 | 类型 | 默认值 | 读取的程序 | 说明 |\n|---|---|---|---|---|\n";
        for (const CatalogSetting& entry : section.settings) {
            const platform::SettingInfo& setting = entry.setting;
            // A free key has no default that could be named, so a dash takes its place.
            std::string fallback = section.freeKeys ? "—" : Code(setting.deskDefault);
            // Appended only when the server has a default of its own: a desk default of 0 with a
            // server default of 5 reads `0` / `5`, and a single value stands when no server
            // default is given.
            if (!setting.serverDefault.empty()) fallback += " / " + Code(setting.serverDefault);
            const std::string& meaning = entry.meaning;
            out << "| " << (section.freeKeys ? Cell(setting.key) : "`" + setting.key + "`") << " | "
                << TypeName(setting) << " | " << Cell(fallback) << " | " << Cell(entry.programs) << " | "
                << Cell(meaning) << " |\n";
        }
    }
    return out.str();
}
