// --check-config against a table of broken setting files: one line per problem, each naming
// the file, the line and what is wrong.
#include "app/ConfigCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/AnsiCodec.h"
#include "tests/support/TestSupport.h"

namespace {

struct Case {
    std::string name;
    std::string optionIni;              // UTF-8; written as CP936 with CR LF kept as given
    std::vector<std::string> expected;  // one problem line holds each, in this order
    bool server = true;
    std::string installIni = "[Install]\r\nInitialPassword=$argon2id$stored\r\n";
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

}  // namespace

TEST(ConfigCheck, NamesEachProblemOnALineOfItsOwn) {
    const std::vector<Case> cases = {
        {"clean",
         "[SysOption]\r\nDoorlockPortNo=8886\r\nMetricsPort=9886\r\n[DoorLockOptions]\r\nCommPort=COM2\r\n"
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
         {"Option.ini:2: [SysOption] MaxConnections: 值 'abc' 不是整数，程序按默认值 0 处理",
          "Option.ini:4: [DoorlockOption] SaveDoorlockRecord: 值 'yes' 不是整数",
          "Option.ini:5: [DoorlockOption] DelayMinutes: 值为空"}},
        {"ports",
         "[SysOption]\r\nPolicePortNo=8886\r\nMemberPortNo=70000\r\n",
         {"Option.ini:2: [SysOption] PolicePortNo: 端口 8886 已由 DoorlockPortNo 使用",
          "Option.ini:3: [SysOption] MemberPortNo: 端口 70000 不在 1 到 65535 之间"}},
        {"tls port",
         "[Tls]\r\nPortNo=8886\r\n",
         {"Option.ini:2: [Tls] PortNo: 端口 8886 已由 DoorlockPortNo 使用"}},
        {"web console on a taken port and another address without TLS files",
         "[Web]\r\nPortNo=8886\r\nBind=0.0.0.0\r\n",
         {"Option.ini:2: [Web] PortNo: 端口 8886 已由 DoorlockPortNo 使用",
          "Option.ini:3: [Web] Bind: Bind=0.0.0.0 不是 127.0.0.1，需要 [Tls] Certificate 和 PrivateKey"},
         true,
         "[Install]\r\n"},
        {"web console bind that is no address",
         "[Web]\r\nPortNo=70000\r\nBind=localhost\r\n",
         {"Option.ini:2: [Web] PortNo: 端口 70000 不在 1 到 65535 之间",
          "Option.ini:3: [Web] Bind: 'localhost' 不是 IPv4 地址"},
         true,
         "[Install]\r\n"},
        {"web console elsewhere with TLS files that are not there",
         "[Web]\r\nPortNo=9443\r\nBind=0.0.0.0\r\n[Tls]\r\n"
         "Certificate=/etc/vorpade/web.pem\r\nPrivateKey=/etc/vorpade/web.key\r\n",
         {"Option.ini:5: [Tls] Certificate: /etc/vorpade/web.pem 无法读取: No such file or directory",
          "Option.ini:6: [Tls] PrivateKey: /etc/vorpade/web.key 无法读取: No such file or directory"},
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
         {"工作站地址不是 IPv4 地址，已忽略: host",
          "Option.ini:3: [Encoders] 2: 读卡器端口 'com2' 不在 COM1 到 COM8 之间",
          "Option.ini:4: [Encoders] 3: 读卡器端口 COM1 已由读卡器 1 使用",
          "Option.ini:6: [Workstations] 10.0.0.5: 读卡器 '4' 不在 [Encoders] 中"}},
        {"workstation names with client certificates",
         "[Tls]\r\nPortNo=8896\r\nClientCA=/etc/vorpade/tls/pms-ca.pem\r\n[Encoders]\r\n1=COM1\r\n"
         "[Workstations]\r\n10.0.0.300=1\r\nPMS-2=9\r\n",
         {"工作站地址不是 IPv4 地址，已忽略: 10.0.0.300",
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
         {"[Database] Conninfo: sslrootcert 所指的文件不可用: /nonexistent/ca.pem 无法读取: No such file or "
          "directory"}},
        {"files that are no files",
         "[Tls]\r\nCertificate=/dev/zero\r\n[Fias]\r\nCAFile=/dev/null\r\n",
         {"Option.ini:2: [Tls] Certificate: /dev/zero 不是普通文件（是设备）",
          "Option.ini:4: [Fias] CAFile: /dev/null 不是普通文件（是设备）"}},
        {"database out of reach",
         "[Database]\r\nKind=postgresql\r\nConninfo=host=127.0.0.1 port=1 "
         "dbname=x\r\nStatementTimeoutSeconds=2\r\n",
         {"Option.ini:2: [Database] Kind: 记录库无法使用: "}},
        {"FIAS",
         "[Fias]\r\nEncoding=NO-SUCH-CODE\r\nDefaultCheckoutTime=25:00\r\nPort=0\r\nReconectSeconds=5\r\n"
         "Role=both\r\nArrivalTime=2pm\r\nAllowedPeers=10.0.0.0/40\r\n",
         {"Option.ini:2: [Fias] Encoding: 未知的编码 'NO-SUCH-CODE'",
          "Option.ini:3: [Fias] DefaultCheckoutTime: 时间 '25:00' 不是 HH:MM",
          "Option.ini:4: [Fias] Port: 端口 0 不在 1 到 65535 之间",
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
    for (const Case& c : cases) {
        testsupport::TempDir home;
        if (!c.optionIni.empty())
            testsupport::WriteFile(home.file("Option.ini"), platform::Utf8ToAnsi(c.optionIni));
        testsupport::WriteFile(home.file("Install.ini"), c.installIni);
        const std::vector<std::string> problems =
            CheckConfiguration({home.path(), home.file("Install.ini"), c.server});
        ASSERT_EQ(problems.size(), c.expected.size()) << c.name << "\n" << Joined(problems);
        for (std::size_t i = 0; i < problems.size(); ++i) {
            EXPECT_NE(problems[i].find(c.expected[i]), std::string::npos) << c.name << ": line " << i << "\n"
                                                                          << Joined(problems);
        }
    }
}

TEST(ConfigCheck, FilesTheProgramsCannotUse) {
    testsupport::TempDir home;
    ASSERT_EQ(::mkfifo(home.file("Option.ini").c_str(), 0600), 0);
    testsupport::WriteFile(home.file("Client.db"), "not a database, but a text file of some length........");
    const std::vector<std::string> problems =
        CheckConfiguration({home.path(), home.file("Install.ini"), true});
    ASSERT_EQ(problems.size(), 2u) << Joined(problems);
    EXPECT_EQ(problems[0], home.file("Option.ini") + ": 不是普通文件，程序不会读取它");
    EXPECT_NE(problems[1].find("[Database] Kind: 记录库无法使用: "), std::string::npos) << problems[1];
}
