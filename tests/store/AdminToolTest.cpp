// vorpade-admin run as the person who looks after the system runs it, on an embedded store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/store/StoreFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::RunCommand;
using testsupport::TempDir;

testsupport::CommandResult Admin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::BinPath("vorpade-admin")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
}

TEST(AdminTool, ListsRecordsAsAlignedTableOrCsvWithFilters) {
    TempDir home;
    storetest::WriteOldStore(home.path());
    const std::string before = testsupport::ReadFile(home.file("Client.db"));

    const auto table = Admin({"--data", home.path(), "records"});
    EXPECT_EQ(table.exitStatus, 0) << table.output;
    // Wide characters take two columns, so the next column starts at the same place on every line.
    EXPECT_NE(table.output.find("操作时间             房间       卡号"), std::string::npos) << table.output;
    EXPECT_NE(table.output.find("2026-01-10 14:01:00  001001101  5"), std::string::npos) << table.output;
    EXPECT_NE(table.output.find("共 3 行"), std::string::npos);

    const auto csv =
        Admin({"--data", home.path(), "records", "--csv", "--since", "2026-02-01", "--room", "0102"});
    EXPECT_EQ(csv.exitStatus, 0) << csv.output;
    const std::string row = "2026-02-01 09:00:00,0102,6,R2,1,1,,,,\"Ann, \"\"B\"\"\"\r\n";
    EXPECT_EQ(
        csv.output,
        "OpratingTime,RoomNo,CardNo,RegisterId,CardType,IsCopy,LastCheckInTime,CheckInTime,CheckOutTime,"
        "GuestName\r\n" +
            row + row);

    const auto check = Admin({"--data", home.path(), "check"});
    EXPECT_EQ(check.exitStatus, 0);
    EXPECT_EQ(check.output, "记录库 (sqlite): 完好\n卡号计数 (Option.ini): 酒店标识 12 = 77\n");
    // Reading never changes the store.
    EXPECT_EQ(testsupport::ReadFile(home.file("Client.db")), before);
}

TEST(AdminTool, EveryErrorIsOneLineAndANonZeroStatus) {
    TempDir home;
    storetest::WriteOldStore(home.path());
    TempDir empty;
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{}, 2, "缺少命令"},
        {{"erase"}, 2, "未知命令: erase"},
        {{"records", "--since", "2026-13-01"}, 2, "日期无法识别: 2026-13-01"},
        {{"records", "--room"}, 2, "选项 --room 缺少值"},
        {{"check", "--csv"}, 2, "只用于 records 和 events"},
        {{"migrate"}, 2, "migrate 需要 --to-postgresql"},
        {{"--data", empty.path(), "records"}, 1, "找不到记录库 " + empty.file("Client.db")},
        {{"--data", home.path(), "events"}, 1, "记录库没有卡操作记录"},
        {{"--data", home.path(), "migrate", "--to-postgresql", "host=127.0.0.1 port=1 connect_timeout=2"},
         1,
         "PostgreSQL 连接失败"},
    };
    for (const auto& c : cases) {
        const auto result = Admin(c.args);
        EXPECT_EQ(result.exitStatus, c.status) << result.output;
        EXPECT_EQ(result.output.rfind("vorpade-admin: ", 0), 0u) << result.output;
        EXPECT_NE(result.output.find(c.text), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find('\n'), result.output.size() - 1) << result.output;
    }
}

}  // namespace
