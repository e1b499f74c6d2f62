// --check-config against a table of broken setting files: one line per problem, each naming
// the file, the line and what is wrong.
#include "app/ConfigCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/AnsiCodec.h"
#include "tests/support/TestSupport.h"

namespace {

// The tables fill the members by position, so a new member belongs at the end with a default, or
// the existing rows shift. A row that needs a late member must spell out those before it: the
// UTF-8 rows repeat server and installIni just to reach utf8.
struct Case {
    std::string name;
    std::string optionIni;              // UTF-8; written as CP936 with CR LF kept as given; @DIR@: the
                                        // directory of the test certificates
    std::vector<std::string> expected;  // one problem line holds each, in this order
    // Chooses whose rules apply, the server's or the desk's. MaxConnections=abc is reported with
    // the default 256 for the server and 0 for the desk, and a missing administrator password is a
    // problem for the desk alone.
    bool server = true;
    // This default holds an initial password, which the server's web console does not accept. A
    // server row that sets a [Web] PortNo therefore gets one more problem line unless it gives a
    // Password in Option.ini or replaces this text with a bare [Install].
    std::string installIni = "[Install]\r\nInitialPassword=$argon2id$stored\r\n";
    bool utf8 = false;  // the file written as UTF-8, as an editor left it
};

// Puts the whole list into a failure message, so that a wrong count shows which lines came out.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
    // The search goes on behind the inserted text, so a replacement that itself contains the
    // searched text cannot loop. The searched text must not be empty, because an empty string is
    // found at every position.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Runs each case on a home of its own; every problem is one line that begins "file:line: ".
void ExpectProblems(const std::vector<Case>& cases, const std::string& certificates = "") {
    // regex_match needs the whole string to fit and no part admits a line break, so a message that
    // runs over two lines fails, as does one without a line number.
    const std::regex located("^[^\n]+:[0-9]+: [^\n]+$");
    for (const Case& c : cases) {
        // Made inside the loop so that a case which writes no Option.ini does not find the one of
        // the case before.
        testsupport::TempDir home;
        const std::string ini = Replaced(c.optionIni, "@DIR@", certificates);
        // An empty text means no Option.ini at all, not an empty file. The literals in this source
        // are UTF-8, hence the conversion to the encoding the programs read.
        if (!ini.empty())
            testsupport::WriteFile(home.file("Option.ini"), c.utf8 ? ini : platform::Utf8ToAnsi(ini));
        testsupport::WriteFile(home.file("Install.ini"), c.installIni);
        const std::vector<std::string> problems =
            CheckConfiguration({home.path(), home.file("Install.ini"), c.server});
        // The loop below indexes expected by the position in problems, so unequal sizes must stop
        // here. The assertion returns from ExpectProblems, and the cases after the failing one do
        // not run.
        ASSERT_EQ(problems.size(), c.expected.size()) << c.name << "\n" << Joined(problems);
        for (std::size_t i = 0; i < problems.size(); ++i) {
            EXPECT_TRUE(std::regex_match(problems[i], located)) << c.name << ": " << problems[i];
            // A search for a part, not a comparison: the expected text can leave out the directory
            // in front of "Option.ini" and an ending that varies, such as the database's own
            // message after "记录库无法使用: ". The position in the list still counts, so a change in the
            // order of the checks shows up here.
            EXPECT_NE(problems[i].find(Replaced(c.expected[i], "@DIR@", certificates)), std::string::npos)
                << c.name << ": line " << i << "\n"
                << Joined(problems);
        }
    }
}

}  // namespace

TEST(ConfigCheck, NamesEachProblemOnALineOfItsOwn) {
    const std::vector<Case> cases = {
        {"clean",
         "; "
         "前台的设置\r\n[SysOption]\r\nDoorlockPortNo=8886\r\nMetricsPort=9886\r\n[DoorLockOptions]"
         "\r\nCommPort=COM2\r\n"
         "HotelFlag=12\r\n[Encoders]\r\n1=COM1\r\n2=COM2\r\n[Workstations]\r\n10.0.0.5=2\r\n",
         {}},
        {"no Option.ini at all", "", {}},
        {"unknown section",
         "[SysOptions]\r\nDoorlockPortNo=1\r\n",
         {"Option.ini:1: 未知的节 [SysOptions]，最接近的是 [SysOption]"}},
        {"unknown key",
         "; comment\r\n[SysOption]\r\nDoorlockPort=8886\r\n",
         {"Option.ini:3: [SysOption] 中未知的键 DoorlockPort，最接近的是 DoorlockPortNo"}},
        {"key in the wrong section",
         "[DoorlockOption]\r\nKeepLogDays=30\r\n",
         {"Option.ini:2: [DoorlockOption] 中未知的键 KeepLogDays，它属于 [SysOption]"}},
        {"values that do not parse",
         "[SysOption]\r\nMaxConnections=abc\r\n[DoorlockOption]\r\nSaveDoorlockRecord=yes\r\nDelayMinutes="
         "\r\n",
         {"Option.ini:2: [SysOption] MaxConnections: 值 'abc' 不是整数，程序按默认值 256 处理",
          "Option.ini:4: [DoorlockOption] SaveDoorlockRecord: 值 'yes' 不是整数",
          "Option.ini:5: [DoorlockOption] DelayMinutes: 值为空"}},
        {"ports",
         "[SysOption]\r\nPolicePortNo=8886\r\nMemberPortNo=70000\r\n",
         {"Option.ini:2: [SysOption] PolicePortNo: 端口 8886 已由 DoorlockPortNo 使用",
          "Option.ini:3: [SysOption] MemberPortNo: 值 70000 不在 1 到 65535 之间"}},
        {"tls port",
         "[Tls]\r\nPortNo=8886\r\n",
         {"Option.ini:2: [Tls] PortNo: 端口 8886 已由 DoorlockPortNo 使用",
          "Option.ini:2: [Tls] PortNo: TLS 端口需要 Certificate 和 PrivateKey"}},
        {"web console on a taken port and another address without TLS files",
         "[Web]\r\nPortNo=8886\r\nBind=0.0.0.0\r\n",
         {"Option.ini:2: [Web] PortNo: 端口 8886 已由 DoorlockPortNo 使用",
          "Option.ini:3: [Web] Bind: Bind=0.0.0.0 不是 127.0.0.1，需要 [Tls] Certificate 和 PrivateKey"},
         true,
         "[Install]\r\n"},
        {"key API on the console's port, off the loopback without TLS files, a deadline out of range",
         "[Web]\r\nPortNo=9443\r\n[Api]\r\nPortNo=9443\r\nBind=0.0.0.0\r\nKeySeconds=1\r\n",
         {"Option.ini:4: [Api] PortNo: 端口 9443 已由 [Web] PortNo 使用",
          "Option.ini:5: [Api] Bind: Bind=0.0.0.0 不是 127.0.0.1，需要 [Tls] Certificate 和 "
          "PrivateKey，发卡接口不会启动",
          "Option.ini:6: [Api] KeySeconds: 值 1 不在 3 到 300 之间"},
         true,
         "[Install]\r\n"},
        {"web console bind that is no address",
         "[Web]\r\nPortNo=70000\r\nBind=localhost\r\n",
         {"Option.ini:2: [Web] PortNo: 值 70000 不在 0 到 65535 之间",
          "Option.ini:3: [Web] Bind: 'localhost' 不是 IPv4 地址"},
         true,
         "[Install]\r\n"},
        {"web console elsewhere with TLS files",
         "[Web]\r\nPortNo=9443\r\nBind=0.0.0.0\r\n[Tls]\r\n"
         "Certificate=/nonexistent/web.pem\r\nPrivateKey=/nonexistent/web.key\r\n",
         {"Option.ini:5: [Tls] Certificate: 文件 /nonexistent/web.pem 不存在",
          "Option.ini:6: [Tls] PrivateKey: 文件 /nonexistent/web.key 不存在"},
         true,
         "[Install]\r\n"},
        {"listener peers",
         "[SysOption]\r\nAllowedPeers=127.0.0.1, 10.0.0.0/33,desk\r\n",
         {"AllowedPeers: '10.0.0.0/33' 不是 IPv4 地址或网段", "AllowedPeers: 'desk' 不是 IPv4 地址或网段"}},
        {"encoder port",
         "[DoorLockOptions]\r\nCommPort=COM9\r\nHotelFlag=16383\r\n",
         {"Option.ini:2: [DoorLockOptions] CommPort: 读卡器端口 'COM9' 不在 COM1 到 COM8 之间",
          "Option.ini:3: [DoorLockOptions] HotelFlag: 酒店标识 '16383' 不是 1 到 16382 的数"}},
        {"encoders",
         "[Encoders]\r\n1=COM1\r\n2=com2\r\n3=COM1\r\n[Workstations]\r\n10.0.0.5=4\r\nhost=1\r\n",
         {"Option.ini:3: [Encoders] 2: 读卡器端口 'com2' 不在 COM1 到 COM8 之间",
          "Option.ini:4: [Encoders] 3: 读卡器端口 COM1 已由读卡器 1 使用",
          "Option.ini:6: [Workstations] 10.0.0.5: 读卡器 '4' 不在 [Encoders] 中",
          "Option.ini:7: 工作站地址不是 IPv4 地址，已忽略: host"}},
        {"workstation names with client certificates",
         "[Tls]\r\nPortNo=8896\r\nClientCA=/nonexistent/pms-ca.pem\r\n[Encoders]\r\n1=COM1\r\n"
         "[Workstations]\r\n10.0.0.300=1\r\nPMS-2=9\r\n",
         {"Option.ini:2: [Tls] PortNo: TLS 端口需要 Certificate 和 PrivateKey",
          "Option.ini:3: [Tls] ClientCA: 文件 /nonexistent/pms-ca.pem 不存在",
          "Option.ini:7: 工作站地址不是 IPv4 地址，已忽略: 10.0.0.300",
          "Option.ini:8: [Workstations] pms-2: 读卡器 '9' 不在 [Encoders] 中"}},
        {"lines that mean nothing",
         "Stray=1\r\n[SysOption]\r\njust text\r\n",
         {"Option.ini:1: 键 Stray 不在任何节中",
          "Option.ini:3: 无法识别的行（既不是 [节] 也不是 键=值）: just text"}},
        {"repeated section and key",
         "[SysOption]\r\nDoorlockPortNo=8886\r\ndoorlockportno=8887\r\n[sysoption]\r\nMaxConnections=5\r\n",
         {"Option.ini:3: [SysOption] 中的键 doorlockportno 在第 2 行已有，这一行不起作用",
          "Option.ini:4: 节 [sysoption] 在第 1 行已有，这一节的键都不起作用"}},
        {"database kind",
         "[Database]\r\nKind=postgres\r\n",
         {"Option.ini:2: [Database] Kind: 未知的数据库类型 'postgres'（可选 sqlite、postgresql）"}},
        {"file named by the connection string",
         "[Database]\r\nConninfo=host=db1 sslrootcert=/nonexistent/ca.pem\r\n",
         {"Option.ini:2: [Database] Conninfo: sslrootcert 所指的文件 /nonexistent/ca.pem 不存在"}},
        {"files that are no files",
         "[Tls]\r\nCertificate=/dev/zero\r\n[Fias]\r\nCAFile=/dev/null\r\n",
         {"Option.ini:2: [Tls] Certificate: 设置了 Certificate 而没有 PrivateKey，两者应一同设置",
          "Option.ini:2: [Tls] Certificate: 文件 /dev/zero 不是普通文件",
          "Option.ini:4: [Fias] CAFile: 文件 /dev/null 不是普通文件"}},
        {"database out of reach",
         "[Database]\r\nKind=postgresql\r\nConninfo=host=127.0.0.1 port=1 "
         "dbname=x\r\nStatementTimeoutSeconds=2\r\n",
         {"Option.ini:2: [Database] Kind: 记录库无法使用: "}},
        {"FIAS",
         "[Fias]\r\nEncoding=NO-SUCH-CODE\r\nDefaultCheckoutTime=25:00\r\nPort=0\r\nReconectSeconds=5\r\n"
         "Role=both\r\nArrivalTime=2pm\r\nAllowedPeers=10.0.0.0/40\r\n",
         {"Option.ini:2: [Fias] Encoding: 未知的编码 'NO-SUCH-CODE'",
          "Option.ini:3: [Fias] DefaultCheckoutTime: 时间 '25:00' 不是 HH:MM",
          "Option.ini:4: [Fias] Port: 值 0 不在 1 到 65535 之间",
          "Option.ini:5: [Fias] 中未知的键 ReconectSeconds，最接近的是 ReconnectSeconds",
          "Option.ini:6: [Fias] Role: 角色 'both' 应为 client 或 server",
          "Option.ini:7: [Fias] ArrivalTime: 时间 '2pm' 不是 HH:MM",
          "Option.ini:8: [Fias] AllowedPeers: '10.0.0.0/40' 不是 IPv4 地址或网段"}},
        {"Install.ini",
         "",
         {"Install.ini:2: [Install] 中未知的键 InitialPasword，最接近的是 InitialPassword"},
         true,
         "[Install]\r\nInitialPasword=x\r\n"},
        {"desk without any password",
         "[SysOption]\r\n",
         {"没有管理员密码: [SysOption] 没有 Password"},
         false,
         "[Install]\r\n"},
        {"the server needs no password", "[SysOption]\r\n", {}, true, "[Install]\r\n"},
        {"the server's console does not take the published initial password",
         "[Web]\r\nPortNo=8443\r\n",
         {"管理员密码仍是安装时的初始密码，网页控制台不接受它：请用 vorpade-passwd"}},
        {"the server's console with a password of its own",
         "[SysOption]\r\nPassword=x\r\n[Web]\r\nPortNo=8443\r\n",
         {}},
    };
    // No certificate directory is passed because no row here uses @DIR@. The files these rows name
    // are missing or are devices, so their checks end before the contents matter.
    ExpectProblems(cases);
}

// Here the files themselves are unusable, not the settings in them. Install.ini is not written in
// this home, and the count of two below shows that its absence adds no problem of its own.
TEST(ConfigCheck, FilesTheProgramsCannotUse) {
    testsupport::TempDir home;
    // Opening a named pipe for reading waits until something opens it for writing. The check must
    // look at the kind of file before it opens it; otherwise this test would hang rather than
    // fail.
    ASSERT_EQ(::mkfifo(home.file("Option.ini").c_str(), 0600), 0);
    // SQLite knows a database by the header at the start of the file. This text has another
    // beginning, so the file is there and can be read but cannot be used as a store.
    testsupport::WriteFile(home.file("Client.db"), "not a database, but a text file of some length........");
    const std::vector<std::string> problems =
        CheckConfiguration({home.path(), home.file("Install.ini"), true});
    // Must hold before the two elements are read below.
    ASSERT_EQ(problems.size(), 2u) << Joined(problems);
    EXPECT_EQ(problems[0], home.file("Option.ini") + ":1: 不是普通文件，程序不会读取它");
    // The database engine's own message follows this part, so the end is left open. The problem
    // names [Database] Kind although no setting was read: the record store is tried with the
    // defaults as well.
    EXPECT_NE(problems[1].find("[Database] Kind: 记录库无法使用: "), std::string::npos) << problems[1];
}

TEST(ConfigCheck, HoldsEveryNumberPortAndLineToWhatTheCheckedProgramDoes) {
    ExpectProblems({
        {"the desk's own defaults",
         "[SysOption]\r\nMaxConnections=abc\r\nReadTimeoutSeconds=\r\n",
         {"Option.ini:2: [SysOption] MaxConnections: 值 'abc' 不是整数，程序按默认值 0 处理",
          "Option.ini:3: [SysOption] ReadTimeoutSeconds: 值为空，程序按默认值 0 处理"},
         false},
        {"the server's own defaults",
         "[SysOption]\r\nReadTimeoutSeconds=x\r\n",
         {"Option.ini:2: [SysOption] ReadTimeoutSeconds: 值 'x' 不是整数，程序按默认值 30 处理"}},
        {"numbers out of their range",
         "[SysOption]\r\nReadTimeoutSeconds=-5\r\nKeepLogDays=$FFFFFF\r\n[Fias]\r\nLinkAliveSeconds=-5\r\n"
         "StartLink=2\r\nReconnectSeconds=0\r\n[Database]\r\nStatementTimeoutSeconds=0\r\n",
         {"Option.ini:2: [SysOption] ReadTimeoutSeconds: 值 -5 不在 0 到 3600 之间",
          "Option.ini:3: [SysOption] KeepLogDays: 值 $FFFFFF 不在 0 到 36500 之间",
          "Option.ini:5: [Fias] LinkAliveSeconds: 值 -5 不在 0 到 3600 之间",
          "Option.ini:6: [Fias] StartLink: 值 2 应为 0 或 1（程序按 1 处理）",
          "Option.ini:7: [Fias] ReconnectSeconds: 值 0 不在 1 到 60 之间",
          "Option.ini:9: [Database] StatementTimeoutSeconds: 值 0 不在 1 到 3600 之间"}},
        {"every listening port against every other",
         "[SysOption]\r\nMetricsPort=9000\r\n[Fias]\r\nRole=server\r\nPort=8886\r\n[Tls]\r\nPortNo=9000\r\n"
         "Certificate=/nonexistent/a.pem\r\nPrivateKey=/nonexistent/a.key\r\n[Web]\r\nPortNo=8886\r\n",
         {"Option.ini:5: [Fias] Port: 端口 8886 已由 DoorlockPortNo 使用",
          "Option.ini:7: [Tls] PortNo: 端口 9000 已由 MetricsPort 使用",
          "Option.ini:8: [Tls] Certificate: 文件 /nonexistent/a.pem 不存在",
          "Option.ini:9: [Tls] PrivateKey: 文件 /nonexistent/a.key 不存在",
          "Option.ini:11: [Web] PortNo: 端口 8886 已由 DoorlockPortNo 使用"},
         true,
         "[Install]\r\n"},
        {"the server role's default port",
         "[SysOption]\r\nDoorlockPortNo=5010\r\n[Fias]\r\nRole=server\r\n",
         {"Option.ini:3: [Fias] Port: 端口 5010 已由 DoorlockPortNo 使用"}},
        {"a client's port is the PMS's, its host a name without the port",
         "[Fias]\r\nRole=client\r\nPort=8886\r\nHost=pms.hotel.lan:5010\r\n",
         {"Option.ini:4: [Fias] Host: 'pms.hotel.lan:5010' 不是主机名或地址（端口写在 Port 中）"}},
        {"comments after values, each reported once with the fix",
         "[Tls]\r\nPortNo=8443 ; TLS 端口\r\n[Database]\r\nKind=sqlite\t# 本机\r\n[Web]\r\nBind=;\r\n"
         "[DoorLockOptions]\r\nFDoorLockType=\"RF ; 1\"\r\n",
         {"Option.ini:2: [Tls] PortNo: 值 '8443 ; TLS 端口' "
          "的后面是注释，程序把注释也读作值（数值按默认值处理）；"
          "改为 PortNo=8443，注释另起一行，以 ; 开头",
          "Option.ini:4: [Database] Kind: 值 'sqlite # 本机' 的后面是注释",
          "Option.ini:6: [Web] Bind: 值 ';' 的后面是注释"}},
        {"a file saved as UTF-8",
         "[SysOption]\r\nDoorlockPortNo=8886\r\n; 前台\r\n",
         {"Option.ini:3: 文件是 UTF-8 编码，程序按 CP936 (GBK) 读取"},
         true,
         "[Install]\r\nInitialPassword=$argon2id$stored\r\n",
         true},
        {"a UTF-8 file with its byte-order mark and nothing beyond ASCII",
         "\xEF\xBB\xBF[SysOption]\r\nDoorlockPortNo=8886\r\n",
         {},
         true,
         "[Install]\r\nInitialPassword=$argon2id$stored\r\n",
         true},
        {"TLS ends without their files",
         "[Tls]\r\nPortNo=8443\r\n[Fias]\r\nEnabled=1\r\nRole=server\r\nTls=1\r\n",
         {"Option.ini:2: [Tls] PortNo: TLS 端口需要 Certificate 和 PrivateKey",
          "Option.ini:5: [Fias] Role: Role=server 且 Tls=1 需要 Certificate 和 PrivateKey",
          "Option.ini:6: [Fias] Tls: Tls=1 需要 CAFile"}},
        {"a certificate without its key, a client without its PMS",
         "[Fias]\r\nEnabled=1\r\nHost=\r\nCertificate=/nonexistent/c.pem\r\n",
         {"Option.ini:3: [Fias] Host: Role=client 需要 PMS 的地址 Host",
          "Option.ini:4: [Fias] Certificate: 设置了 Certificate 而没有 PrivateKey",
          "Option.ini:4: [Fias] Certificate: 文件 /nonexistent/c.pem 不存在"}},
    });
}

// Every file a setting names, against real certificates: there, a regular file, a key others
// cannot read, a certificate that is one and belongs to its key.
TEST(ConfigCheck, ChecksEveryFileASettingNames) {
    // Kept apart from the homes that ExpectProblems makes for its cases, so that one set of
    // certificates serves every row below.
    testsupport::TempDir certificates;
    testsupport::MakeTestCertificates(certificates.path());
    // A copy of the key that belongs to pms.pem: the pair matches, which leaves the permissions as
    // the one thing to report about it.
    testsupport::WriteFile(certificates.file("open.key"),
                           testsupport::ReadFile(certificates.file("pms.key")));
    // Set explicitly because the mode of a newly written file depends on the process's umask, and
    // the expected messages quote 0644.
    ASSERT_EQ(::chmod(certificates.file("open.key").c_str(), 0644), 0);
    // A regular, readable file, so the check gets as far as the contents and finds no PEM
    // certificate there.
    testsupport::WriteFile(certificates.file("text.pem"), "not a certificate\n");
    // A path that exists without being a regular file: a test for existence alone would accept it.
    ASSERT_EQ(::mkdir(certificates.file("directory.pem").c_str(), 0700), 0);
    // The first row is the counterpart to the others: with matching pairs, private keys closed to
    // others and ports that differ, nothing may be reported. A key that belongs to another
    // certificate is reported at the PrivateKey line, not at the Certificate line. In the last row
    // both problems come from the single Conninfo line, and passfile is expected before sslkey
    // although the string names sslkey first, so the order there is the check's own.
    ExpectProblems(
        {
            {"good files",
             "[Tls]\r\nPortNo=8443\r\nCertificate=@DIR@server.pem\r\nPrivateKey=@DIR@server.key\r\n"
             "ClientCA=@DIR@hotel-ca.pem\r\n[Fias]\r\nTls=1\r\nRole=server\r\nPort=5010\r\n"
             "CAFile=@DIR@hotel-ca.pem\r\nCertificate=@DIR@pms.pem\r\nPrivateKey=@DIR@pms.key\r\n",
             {}},
            {"a key others can read, a CA that is no certificate",
             "[Fias]\r\nTls=1\r\nCAFile=@DIR@text.pem\r\nCertificate=@DIR@pms.pem\r\nPrivateKey=@DIR@open."
             "key\r\n",
             {"Option.ini:3: [Fias] CAFile: @DIR@text.pem 不是 PEM 证书",
              "Option.ini:5: [Fias] PrivateKey: 文件 @DIR@open.key 的权限为 0644，组或其他用户可以访问"}},
            {"a key of another certificate, a directory for a certificate",
             "[Tls]\r\nCertificate=@DIR@server.pem\r\nPrivateKey=@DIR@desk.key\r\nClientCA=@DIR@directory."
             "pem\r\n",
             {"Option.ini:3: [Tls] PrivateKey: 私钥 @DIR@desk.key 与证书 @DIR@server.pem 不匹配",
              "Option.ini:4: [Tls] ClientCA: 文件 @DIR@directory.pem 不是普通文件"}},
            {"the connection string's key and password file",
             "[Database]\r\nConninfo=host=db1 sslkey=@DIR@open.key passfile=@DIR@open.key "
             "sslcert=@DIR@desk.pem\r\n",
             {"Option.ini:2: [Database] Conninfo: passfile 所指的文件 @DIR@open.key 的权限为 0644",
              "Option.ini:2: [Database] Conninfo: sslkey 所指的文件 @DIR@open.key 的权限为 0644，PostgreSQL "
              "的客户端库不会使用它"}},
        },
        certificates.path());
}
