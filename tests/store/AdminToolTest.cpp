// vorpade-admin run as the person who looks after the system runs it, on an embedded store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/store/StoreFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RunCommand;
using testsupport::TempDir;

// Runs the built program with the given arguments. The output mixes standard output and the error
// stream, which is why the error tests can read messages from it; AdminStdout below separates
// them.
testsupport::CommandResult Admin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::BinPath("vorpade-admin")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
}

TEST(AdminTool, ListsRecordsAsAlignedTableOrCsvWithFilters) {
    TempDir home;
    storetest::WriteOldStore(home.path());
    // Kept byte for byte, so that the last check can show that listing, exporting and checking
    // left the file untouched.
    const std::string before = testsupport::ReadFile(home.file("Client.db"));

    const auto table = Admin({"--data", home.path(), "records"});
    EXPECT_EQ(table.exitStatus, 0) << table.output;
    // Wide characters take two columns, so the next column starts at the same place on every line.
    EXPECT_NE(table.output.find("操作时间             房间       卡号"), std::string::npos) << table.output;
    // The time takes 19 columns and the gap two, so the room starts at column 21 counted from 0.
    // The four wide characters of the heading fill 8 columns and need 13 blanks to reach the same
    // place.
    EXPECT_NE(table.output.find("2026-01-10 14:01:00  001001101  5"), std::string::npos) << table.output;
    EXPECT_NE(table.output.find("共 3 行"), std::string::npos);

    // Both filters must hold at once. The row of 2026-01-10 falls before the date and belongs to
    // another room, so only the two rows of room 0102 remain.
    const auto csv =
        Admin({"--data", home.path(), "records", "--csv", "--since", "2026-02-01", "--room", "0102"});
    EXPECT_EQ(csv.exitStatus, 0) << csv.output;
    // The guest name is Ann, "B": a comma or a quote makes the field quoted, and inner quotes are
    // doubled. The three empty fields are the check-in and check-out times. The store holds this
    // row twice, and the export must not merge duplicates.
    const std::string row = "2026-02-01 09:00:00,0102,6,R2,1,1,,,,\"Ann, \"\"B\"\"\"\r\n";
    EXPECT_EQ(
        csv.output,
        "OpratingTime,RoomNo,CardNo,RegisterId,CardType,IsCopy,LastCheckInTime,CheckInTime,CheckOutTime,"
        "GuestName\r\n" +
            row + row);

    const auto check = Admin({"--data", home.path(), "check"});
    EXPECT_EQ(check.exitStatus, 0);
    // The check reports two sources: the state of the store, and the card counter kept in
    // Option.ini, here 77 for hotel mark 12.
    EXPECT_EQ(check.output, "记录库 (sqlite): 完好\n卡号计数 (Option.ini): 酒店标识 12 = 77\n");
    // Reading never changes the store.
    EXPECT_EQ(testsupport::ReadFile(home.file("Client.db")), before);
}

// A room by its lock number alone, a CSV a spreadsheet reads as UTF-8, and guest data older than a
// date deleted on request.
TEST(AdminTool, FindsARoomByItsLockNumberWritesABomOnRequestAndPrunesOldRows) {
    TempDir home;
    storetest::WriteOldStore(home.path());
    // The stored room is 001001101 and the filter gives just its last six digits, 001101. A filter
    // that compared whole values would find nothing.
    const auto byLock = Admin({"--data", home.path(), "records", "--csv", "--bom", "--room", "001101"});
    EXPECT_EQ(byLock.exitStatus, 0) << byLock.output;
    // Searching backwards from position 0 can match only at the start, so this demands the byte
    // order mark before the heading, not merely somewhere in the output.
    EXPECT_EQ(byLock.output.rfind("\xEF\xBB\xBFOpratingTime,RoomNo,", 0), 0u) << byLock.output;
    EXPECT_NE(byLock.output.find("\r\n2026-01-10 14:01:00,001001101,5,"), std::string::npos) << byLock.output;
    EXPECT_EQ(byLock.output.find(",0102,"), std::string::npos) << byLock.output;

    // The date stands for midnight at its start, as the message shows. The row of 2026-01-10 is
    // older and goes; the two of 2026-02-01 at 09:00 are later and stay.
    const auto pruned = Admin({"--data", home.path(), "prune", "--before", "2026-02-01"});
    EXPECT_EQ(pruned.exitStatus, 0) << pruned.output;
    EXPECT_EQ(pruned.output, "已删除 2026-02-01 00:00:00 以前的发卡记录 1 行，卡操作记录 0 行\n");
    EXPECT_EQ(testsupport::QueryDb(home.file("Client.db"), "select RegisterId from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"R2"}, {"R2"}}));
    // Pruning is confined to the issue and operation records; the room row must outlive it.
    EXPECT_EQ(testsupport::QueryDb(home.file("Client.db"), "select count(*) from T_Room"),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

// A guest name sent through a request reaches the person's screen and spreadsheet harmless.
TEST(AdminTool, HostileStoredTextIsShownNotObeyed) {
    TempDir home;
    storetest::WriteOldStore(home.path());
    // The SQL char() calls put in bytes that are hard to type: 27 and 7 form terminal sequences
    // that set the title and clear the screen, 155 is a C1 control and 8238 the right-to-left
    // override. Card 5 carries the terminal text; the rows of card 6 carry a spreadsheet formula
    // and a register id starting with a tab.
    storetest::ChangeStore(
        home.path(),
        "update T_IssueCardRecord set GuestName = char(27) || ']0;pwned' || char(7) || "
        "char(27) || '[2J' where CardNo = '5';"
        "update T_IssueCardRecord set GuestName = '=cmd|'' /C calc''!A0' where CardNo = '6';"
        "update T_IssueCardRecord set RegisterId = char(9) || 'tab' || char(127) || char(155) "
        "|| 'gnp.' || char(8238) || 'exe' where CardNo = '6';");
    const auto table = Admin({"--data", home.path(), "records"});
    // No raw escape byte may reach the terminal. Each control byte appears as visible text such as
    // \x1B, so the name can still be recognised.
    EXPECT_EQ(table.output.find('\x1b'), std::string::npos) << table.output;
    EXPECT_NE(table.output.find("\\x1B]0;pwned\\x07\\x1B[2J"), std::string::npos) << table.output;
    // A right-to-left override would turn the rest of the line around.
    EXPECT_NE(table.output.find("gnp.\\xE2\\x80\\xAEexe"), std::string::npos) << table.output;

    const auto csv = Admin({"--data", home.path(), "records", "--csv", "--room", "0102"});
    // A field starting with an equals sign gets an apostrophe in front, which makes a spreadsheet
    // take it as text and not as a formula.
    EXPECT_NE(csv.output.find(",'=cmd|' /C calc'!A0\r\n"), std::string::npos) << csv.output;
    // A leading tab also earns the apostrophe, but is itself kept. The other controls are spelled
    // out byte by byte in UTF-8: code point 155 becomes C2 9B, and 8238 becomes E2 80 AE.
    EXPECT_NE(csv.output.find("'\ttab\\x7F\\xC2\\x9Bgnp.\\xE2\\x80\\xAEexe,"), std::string::npos)
        << csv.output;
    const auto all = Admin({"--data", home.path(), "records", "--csv"});
    EXPECT_EQ(all.output.find('\x1b'), std::string::npos) << all.output;
    EXPECT_NE(all.output.find("\\x1B]0;pwned\\x07\\x1B[2J"), std::string::npos) << all.output;
    // With --raw the fields come out as stored, with neither apostrophe nor spelled-out bytes, for
    // programs that need the exact text.
    const auto raw = Admin({"--data", home.path(), "records", "--csv", "--raw", "--room", "0102"});
    EXPECT_NE(raw.output.find(",=cmd|' /C calc'!A0\r\n"), std::string::npos) << raw.output;
    // The literal is split before "exe" because a hexadecimal escape takes in every hex digit that
    // follows: written together, the e would be read as part of \xAE.
    EXPECT_NE(raw.output.find("\ttab\x7F\xC2\x9Bgnp.\xE2\x80\xAE"
                              "exe,"),
              std::string::npos)
        << raw.output;
}

TEST(AdminTool, EveryErrorIsOneLineAndANonZeroStatus) {
    TempDir home;
    storetest::WriteOldStore(home.path());
    TempDir empty;
    // Status 2 means the command line itself is wrong; status 1 means a well-formed command failed
    // against the store or server. The texts are fragments, so a case fixes the telling part of a
    // message only. For the counter, 16777215 is the first value above the limit. Port 1 with a
    // two-second timeout makes the PostgreSQL case fail quickly without a server.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{}, 2, "缺少命令"},
        {{"erase"}, 2, "未知命令: erase"},
        {{"records", "--since", "2026-13-01"}, 2, "日期无法识别: 2026-13-01"},
        {{"records", "--room"}, 2, "选项 --room 缺少值"},
        {{"--data", "", "records"}, 2, "选项 --data 缺少值"},
        {{"check", "--csv"}, 2, "只用于 records 和 events"},
        {{"records", "--raw"}, 2, "--raw 只与 --csv 一起使用"},
        {{"migrate"}, 2, "migrate 需要 --to-postgresql"},
        {{"counter"}, 2, "counter 需要 --at-least"},
        {{"prune"}, 2, "prune 需要 --before"},
        {{"records", "--before", "2026-01-01"}, 2, "--before 只用于 prune"},
        {{"records", "--bom"}, 2, "--bom 只与 --csv 一起使用"},
        {{"counter", "--at-least", "16777215"}, 2, "--at-least 应为 1 到 16777214"},
        {{"records", "--conninfo", "x"},
         2,
         "--conninfo 只用于 init-db、counter、rooms import、set、remove 和 api-token"},
        {{"rooms", "list", "--conninfo", "x"},
         2,
         "--conninfo 只用于 init-db、counter、rooms import、set、remove 和 api-token"},
        {{"check", "--desk-role", "d"}, 2, "只用于 init-db"},
        {{"rooms"}, 2, "rooms 之后应为 import、list、set 或 remove"},
        {{"rooms", "set", "1203", "1", "12"}, 2, "rooms set 的参数个数不对"},
        {{"rooms", "set", "1203", "1", "12", "1120"}, 2, "锁号应为 6 位数字: 1120"},
        {{"records", "extra"}, 2, "多余的参数: extra"},
        {{"api-token"}, 2, "api-token 之后应为 add、list 或 revoke"},
        {{"api-token", "add"}, 2, "api-token add 的参数个数不对"},
        {{"api-token", "list", "--scope", "cards:read"}, 2, "--scope 只用于 api-token add"},
        {{"--data", home.path(), "api-token", "add", "pms 1"}, 2, "API 令牌名称无效: pms 1"},
        {{"--data", home.path(), "api-token", "add", std::string(65, 'a')}, 2, "API 令牌名称无效"},
        {{"--data", home.path(), "api-token", "revoke", "a/b"}, 2, "API 令牌名称无效: a/b"},
        {{"--data", home.path(), "api-token", "add", "pms", "--scope", "keys:delete"},
         2,
         "API 令牌权限无效: keys:delete"},
        {{"--data", home.path(), "api-token", "add", "pms", "--scope", ""}, 2, "API 令牌权限无效"},
        {{"--data", home.path(), "api-token", "add", "pms", "--scope", "cards:read,"}, 2, "API 令牌权限无效"},
        {{"--data", home.path(), "api-token", "revoke", "pms"}, 1, "没有名为 pms 的有效 API 令牌"},
        {{"--data", empty.path(), "api-token", "list"}, 1, "找不到记录库 " + empty.file("Client.db")},
        {{"--data", home.path(), "init-db"}, 1, "没有 PostgreSQL 数据库，请用 --conninfo 指定"},
        {{"--data", empty.path(), "records"}, 1, "找不到记录库 " + empty.file("Client.db")},
        {{"--data", home.path(), "events"}, 1, "记录库没有卡操作记录"},
        {{"--data", home.path(), "migrate", "--to-postgresql", "host=127.0.0.1 port=1 connect_timeout=2"},
         1,
         "PostgreSQL 连接失败"},
    };
    for (const auto& c : cases) {
        const auto result = Admin(c.args);
        EXPECT_EQ(result.exitStatus, c.status) << result.output;
        // Each message starts with the program's name, so it can be traced when several programs
        // write to one log.
        EXPECT_EQ(result.output.rfind("vorpade-admin: ", 0), 0u) << result.output;
        EXPECT_NE(result.output.find(c.text), std::string::npos) << result.output;
        // The first newline must also be the last character. This rules out both a second line and
        // a missing line end.
        EXPECT_EQ(result.output.find('\n'), result.output.size() - 1) << result.output;
    }
}

// [Database] Kind is read as vorpade reads it: any spelling of a known kind is that kind, and
// only `migrate` ever writes a store.
TEST(AdminTool, ReadsTheDatabaseKindWithoutRegardToCase) {
    // The status tells which branch was taken: an SQLite kind reads the local file and succeeds, a
    // PostgreSQL kind gets as far as a refused connection, and an unknown kind is named in the
    // error instead of being treated as SQLite.
    const struct {
        std::string kind;
        int status;
        std::string text;  // of `check` on a home with Client.db
    } cases[] = {
        {"sqlite", 0, "记录库 (sqlite): 完好"},   {"SQLITE", 0, "记录库 (sqlite): 完好"},
        {"SQLite", 0, "记录库 (sqlite): 完好"},   {"PostgreSQL", 1, "PostgreSQL 连接失败"},
        {"POSTGRESQL", 1, "PostgreSQL 连接失败"}, {"mysql", 1, "未知的数据库类型: mysql"},
    };
    for (const auto& c : cases) {
        // The connection string is present for each kind, so a success with sqlite also shows that
        // it is ignored there.
        const std::string database =
            "[Database]\r\nKind=" + c.kind + "\r\nConninfo=host=127.0.0.1 port=1 connect_timeout=2\r\n";
        TempDir home;
        storetest::WriteOldStore(home.path());
        // The section is appended to the fixture's own Option.ini, which keeps the card counter
        // settings that check reads as well.
        testsupport::WriteFile(home.file("Option.ini"),
                               testsupport::ReadFile(home.file("Option.ini")) + database);
        const std::string before = testsupport::ReadFile(home.file("Client.db"));
        const auto check = Admin({"--data", home.path(), "check"});
        EXPECT_EQ(check.exitStatus, c.status) << c.kind << "\n" << check.output;
        EXPECT_NE(check.output.find(c.text), std::string::npos) << c.kind << "\n" << check.output;
        EXPECT_EQ(testsupport::ReadFile(home.file("Client.db")), before) << c.kind;

        // Without Client.db nothing is created: an embedded store is only ever opened read-only.
        TempDir empty;
        // This home has settings but no store, so records fails for each kind, for want of the
        // file, a server or a known kind.
        testsupport::WriteFile(empty.file("Option.ini"), database);
        const auto records = Admin({"--data", empty.path(), "records"});
        EXPECT_EQ(records.exitStatus, 1) << c.kind << "\n" << records.output;
        EXPECT_FALSE(testsupport::FileExists(empty.file("Client.db"))) << c.kind;
    }
}

TEST(AdminTool, KeepsTheRoomTableWholeOrNotAtAll) {
    TempDir home;
    const std::string good = home.file("rooms.csv"), bad = home.file("bad.csv");
    // The sound file starts with a byte order mark and has a quoted room name with a comma in it.
    // Floor 01 has to keep its zero, so the fields must be handled as text.
    testsupport::WriteFile(
        good, "\xEF\xBB\xBFpms_room,building,floor,room\r\n1203,1,12,112003\r\n\"A,5\",2,01,201005\r\n");
    // The table is made on the first write, Client.db with it.
    const auto imported = Admin({"--data", home.path(), "rooms", "import", good});
    EXPECT_EQ(imported.output, "房间表已替换: 2 个房间（原有 0 个）\n");
    testsupport::WriteFile(bad,
                           "pms_room,building,floor,room\n1203,1,12,11200\n9,1,1,000009\n9,1,1,000009\n"
                           "x,1\n\"y,1,1,000001\n\xC3\x28,1,1,000001\n");
    const auto refused = Admin({"--data", home.path(), "rooms", "import", bad});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.output,
              "第 2 行: 锁号应为 6 位数字: 11200\n第 4 行: PMS 房号 9 与第 3 行重复\n第 5 行: 应有 4 "
              "个字段，实有 2 个\n"
              "第 6 行: 应有 4 个字段（引号未闭合）\n第 7 行: 不是 UTF-8 文本（请以 UTF-8 保存文件）\n"
              "vorpade-admin: " +
                  bad + " 有 5 处错误，房间表未做任何更改\n");
    // The listing is still that of the first import: room 9 from the sound line of the bad file
    // was not added. The output has the import's own layout, with the comma quoted again.
    EXPECT_EQ(Admin({"--data", home.path(), "rooms", "list", "--csv"}).output,
              "pms_room,building,floor,room\r\n1203,1,12,112003\r\n\"A,5\",2,01,201005\r\n");
    // Setting a room that is already there replaces its lock number, from 112003 to 112004,
    // without adding a second row.
    EXPECT_EQ(Admin({"--data", home.path(), "rooms", "set", "1203", "1", "12", "112004"}).exitStatus, 0);
    EXPECT_EQ(Admin({"--data", home.path(), "rooms", "remove", "A,5"}).exitStatus, 0);
    // The room is gone after the first removal, so removing it again is an error and not a silent
    // success.
    EXPECT_EQ(Admin({"--data", home.path(), "rooms", "remove", "A,5"}).exitStatus, 1);
    EXPECT_EQ(Admin({"--data", home.path(), "rooms", "list"}).output,
              "PMS 房号  楼号  楼层  门锁号\n1203      1     12    112004\n共 1 行\n");
}

TEST(AdminTool, ARoomFileThatIsNoFileIsRefusedAtOnceAndALongFieldShownByItsStart) {
    TempDir home;
    const std::string fifo = home.file("rooms.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = home.file("big.csv");
    testsupport::WriteFile(big, "pms_room,building,floor,room\n" + std::string(5 * 1024 * 1024, '1') + "\n");
    // A FIFO without a writer would block an ordinary open, and the two devices never end, so
    // reading to the end would hang or exhaust memory. The last path is a regular file, but of
    // over 5 MiB.
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"), big}) {
        // RunCommand is called directly here to set a limit of ten seconds, so that a hanging
        // import fails the test instead of stalling it.
        const auto refused = RunCommand(
            {testsupport::BinPath("vorpade-admin"), "--data", home.path(), "rooms", "import", path}, {}, 10s);
        EXPECT_EQ(refused.exitStatus, 1) << path << refused.output;
        EXPECT_NE(refused.output.find(path), std::string::npos) << refused.output;
        EXPECT_EQ(refused.output.find('\n'), refused.output.size() - 1) << refused.output;  // one line
    }
    // This file, a little over 1 MiB, is read through and judged by its row, unlike the larger one
    // above, which is refused as a whole.
    const std::string longField = home.file("long.csv");
    testsupport::WriteFile(
        longField, "pms_room,building,floor,room\n" + std::string(1024 * 1024, 'x') + ",1,1,000001\n");
    const auto refused = Admin({"--data", home.path(), "rooms", "import", longField});
    EXPECT_EQ(refused.exitStatus, 1);
    // The message quotes the first 80 characters and gives the full length, 1024 * 1024 = 1048576
    // bytes, so one bad field can't flood the screen.
    EXPECT_EQ(refused.output, "第 2 行: PMS 房号应为 1 到 8 个字符: " + std::string(80, 'x') +
                                  "…（共 1048576 字节）\nvorpade-admin: " + longField +
                                  " 有 1 处错误，房间表未做任何更改\n");
}

// stdout alone: what a script that adds a token keeps.
testsupport::CommandResult AdminStdout(const std::vector<std::string>& args) {
    // The shell is there just to discard the error stream. The program's path arrives as $0 and
    // the arguments as "$@", so blanks in them survive without quoting, and exec makes the exit
    // status that of the program.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null",
                                     testsupport::BinPath("vorpade-admin")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
}

// A token is shown once, when it is made, and kept only as its hash; a listing changes no file.
TEST(AdminTool, ApiTokensAreShownOnceKeptAsTheirHashListedAndRevoked) {
    TempDir home;
    storetest::WriteOldStore(home.path());
    // The listing that follows must work on a store that holds no token yet, and must not change
    // it in order to do so.
    const std::string bytes = testsupport::ReadFile(home.file("Client.db"));
    EXPECT_EQ(Admin({"--data", home.path(), "api-token", "list"}).output,
              "名称  权限  创建时间  最后使用  状态\n共 0 行\n");
    EXPECT_EQ(testsupport::ReadFile(home.file("Client.db")), bytes);

    const auto added = AdminStdout({"--data", home.path(), "api-token", "add", "pms-1"});
    EXPECT_EQ(added.exitStatus, 0) << added.output;
    // Prefix of 4, then 43 characters, then the newline. Any note on standard output would break
    // this count, and would also end up in the script's variable.
    ASSERT_EQ(added.output.size(), 4u + 43u + 1u) << added.output;
    EXPECT_EQ(added.output.rfind("vpk_", 0), 0u) << added.output;
    // From position 4 on, the first character outside the URL-safe base64 alphabet must be the
    // final newline, so the token needs no quoting in a header or a shell.
    EXPECT_EQ(
        added.output.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
        added.output.size() - 1)
        << added.output;
    // The newline is cut off, as the searches below would otherwise miss a token stored or printed
    // without one.
    const std::string token = added.output.substr(0, added.output.size() - 1);
    // The list repeats cards:read and has a blank after a comma. The stored scopes must come out
    // trimmed and without the repeat, in the order given.
    const auto note = Admin({"--data", home.path(), "api-token", "add", "console", "--scope",
                             "cards:read, cards:read,cards:erase"});
    EXPECT_EQ(note.exitStatus, 0) << note.output;
    EXPECT_NE(
        note.output.find("已添加 API 令牌 console（权限: cards:read,cards:erase）。上面的令牌只显示这一次"),
        std::string::npos)
        << note.output;
    // Adding a second token must not show the first one again.
    EXPECT_EQ(note.output.find(token), std::string::npos);

    const std::string db = home.file("Client.db");
    // Without --scope, pms-1 received all three scopes. Of the token itself the row has a hash of
    // 64 characters.
    EXPECT_EQ(
        testsupport::QueryDb(db, "select Name, Scopes, length(TokenHash) from T_ApiToken order by Name"),
        (std::vector<std::vector<std::string>>{{"console", "cards:read,cards:erase", "64"},
                                               {"pms-1", "keys:write,cards:read,cards:erase", "64"}}));
    // The token itself is nowhere in the store's files.
    for (const char* file : {"Client.db", "Client.db-wal"}) {
        // SQLite may still hold recent writes in the write-ahead log, so looking into Client.db
        // alone could miss a token. The log need not exist at this point, hence the test for the
        // file.
        if (testsupport::FileExists(home.file(file))) {
            EXPECT_EQ(testsupport::ReadFile(home.file(file)).find(token), std::string::npos) << file;
        }
    }

    // A name stays taken even after its token is revoked, as the message says, so a name in the
    // listing points to one token only.
    const auto duplicate = Admin({"--data", home.path(), "api-token", "add", "pms-1"});
    EXPECT_EQ(duplicate.exitStatus, 1);
    EXPECT_EQ(duplicate.output, "vorpade-admin: 已有名为 pms-1 的 API 令牌（吊销的令牌也保留其名称）\n");

    EXPECT_EQ(Admin({"--data", home.path(), "api-token", "revoke", "pms-1"}).output,
              "已吊销 API 令牌 pms-1\n");
    // The same message covers a name that never existed and one already revoked; the status 1 lets
    // a script notice that nothing was changed.
    const auto again = Admin({"--data", home.path(), "api-token", "revoke", "pms-1"});
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.output, "vorpade-admin: 没有名为 pms-1 的有效 API 令牌（不存在或已吊销）\n");

    const auto list = Admin({"--data", home.path(), "api-token", "list"});
    EXPECT_EQ(list.exitStatus, 0) << list.output;
    EXPECT_NE(list.output.find("名称     权限                               创建时间"), std::string::npos)
        << list.output;
    // Gives the whole line that begins with the text, without its newline. The search includes the
    // newline before it, so text in the middle of a line does not match, nor does the heading on
    // the first line.
    const auto line = [&](const std::string& start) {
        const std::size_t at = list.output.find("\n" + start);
        return at == std::string::npos ? ""
                                       : list.output.substr(at + 1, list.output.find('\n', at + 1) - at - 1);
    };
    const std::string console = line("console  cards:read,cards:erase  ");
    // Only the end of the line is compared, because the creation time in the middle changes with
    // each run.
    EXPECT_EQ(console.substr(console.size() - std::string("  有效").size()), "  有效") << list.output;
    // The padding after pms-1 brings it to the width of console. The revocation time is unknown,
    // so just the first two digits of its year are checked.
    EXPECT_NE(line("pms-1    keys:write,cards:read,cards:erase  ").find("  已吊销 20"), std::string::npos)
        << list.output;
    EXPECT_NE(list.output.find("\n共 2 行\n"), std::string::npos) << list.output;
    const auto csv = Admin({"--data", home.path(), "api-token", "list", "--csv"});
    // The scopes contain a comma and are therefore quoted as one field. The comparison stops
    // before the creation time, which differs from run to run.
    EXPECT_EQ(
        csv.output.rfind("name,scopes,created,last_used,status\r\nconsole,\"cards:read,cards:erase\",", 0),
        0u)
        << csv.output;
}

TEST(AdminTool, AnswersHelpAndVersionLikeEveryProgram) {
    const auto help = Admin({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    for (const char* text :
         {"用法: vorpade-admin [--data 目录] records", "--version", "--to-postgresql 连接串"})
        EXPECT_NE(help.output.find(text), std::string::npos) << help.output;
    EXPECT_EQ(Admin({"-h"}).output, help.output);

    const auto version = Admin({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    // The macro must be a string literal: the compiler joins it with its neighbours into the one
    // expected line.
    EXPECT_EQ(version.output, "vorpade-admin " VORPADE_VERSION "\n");
}

}  // namespace

namespace {

// What IT checks before a restart: each TLS file described, every fault named, exit 1 on any.
TEST(AdminTool, TlsCheckDescribesEveryTlsFileAndFailsOnAnyFault) {
    TempDir certs;
    testsupport::MakeTestCertificates(certs.path());
    TempDir home;
    // Each call overwrites Option.ini as a whole, so no setting from an earlier case leaks into
    // the next.
    const auto check = [&](const std::string& ini) {
        testsupport::WriteFile(home.file("Option.ini"), ini);
        return Admin({"--data", home.path(), "tls-check"});
    };

    const auto off = check("[SysOption]\r\nDoorlockPortNo=8886\r\n");
    // Having no TLS settings is a valid state and not a fault, so the command says so and exits
    // with 0.
    EXPECT_EQ(off.exitStatus, 0) << off.output;
    EXPECT_NE(off.output.find("没有设置 TLS"), std::string::npos) << off.output;

    // The sound settings cover both users of TLS, the listener with its certificate, key and
    // client CA, and the FIAS link with its CA file. The later cases each break something in this
    // pattern.
    const std::string sound = "[Tls]\r\nPortNo=8896\r\nCertificate=" + certs.file("server.pem") +
                              "\r\nPrivateKey=" + certs.file("server.key") +
                              "\r\nClientCA=" + certs.file("hotel-ca.pem") +
                              "\r\n[Fias]\r\nTls=1\r\nCAFile=" + certs.file("hotel-ca.pem") + "\r\n";
    const auto good = check(sound);
    EXPECT_EQ(good.exitStatus, 0) << good.output;
    // The report has to show what a person would compare by hand: subject, issuer, the key file's
    // mode and whether key and certificate belong together.
    for (const char* part : {"[Tls] PortNo=8896", "主题: CN=vorpade-server", "签发者: CN=hotel-ca",
                             "权限: 0600", "与证书匹配: 是", "[Fias] Tls=1", "TLS 设置检查未发现问题"})
        EXPECT_NE(good.output.find(part), std::string::npos) << part << "\n" << good.output;

    // Another's key, and a FIAS server without a certificate of its own.
    const auto bad =
        check("[Tls]\r\nPortNo=8896\r\nCertificate=" + certs.file("server.pem") +
              "\r\nPrivateKey=" + certs.file("desk.key") + "\r\n[Fias]\r\nTls=1\r\nRole=server\r\n");
    // All the faults must appear in one run: the key that does not match, the missing CA file and
    // the server role without a certificate. Stopping at the first would cost a new run for each
    // repair.
    EXPECT_EQ(bad.exitStatus, 1) << bad.output;
    for (const char* part :
         {"与证书匹配: 否", "问题:", "不匹配", "[Fias] 没有设置 CAFile", "Role=server 需要"})
        EXPECT_NE(bad.output.find(part), std::string::npos) << part << "\n" << bad.output;

    // A FIFO in a file's place is named at once, not waited on.
    const std::string fifo = home.file("key.fifo");
    // Mode 0600 is what the sound key has too, which leaves the file type as the fault to be
    // found. Nobody writes to the FIFO, so a plain blocking open for reading would wait for ever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto fifoKey = check("[Tls]\r\nPortNo=8896\r\nCertificate=" + certs.file("server.pem") +
                               "\r\nPrivateKey=" + fifo + "\r\n");
    EXPECT_EQ(fifoKey.exitStatus, 1) << fifoKey.output;
    EXPECT_NE(fifoKey.output.find(fifo + " 不是普通文件（是命名管道（FIFO））"), std::string::npos)
        << fifoKey.output;
}

}  // namespace
