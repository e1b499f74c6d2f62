// The web console in process over a Client.db of our own: what a session may see, that every
// stored value reaches the page as text, the filters, the CSV and the charts.
#include "web/WebConsole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "shell/Metrics.h"
#include "store/SqliteDatabase.h"
#include "store/SqliteRecordStore.h"
#include "tests/support/TestSupport.h"
#include "web/TrailExport.h"
#include "web/WebPages.h"

namespace {

using namespace std::chrono_literals;

// The console's calendar time in these tests. Event times count back from it: 1 hour ago is 14:30
// the same day, 30 hours ago is 09:30 on 9 March.
const platform::DateTime kNow = platform::MakeDateTime(2026, 3, 10, 15, 30);

// Builds a row whose card number follows from its age, so a row can be recognised in the output: 2
// hours ago gives card 1002 at 13:30. An empty code is a request that got no result.
CardEvent Event(const char* operation, const char* code, const char* room, int hoursAgo,
                const char* reason = "") {
    CardEvent e;
    e.EventTime = kNow - std::chrono::hours(hoursAgo);
    e.Peer = "127.0.0.1";
    e.Operation = operation;
    e.EncoderId = "1";
    e.ResultCode = code;
    e.Reason = reason;
    e.CardNo = 1000 + hoursAgo;
    e.RoomKey = room;
    return e;
}

// The table of `page` with the id given, markup and all.
std::string Table(const std::string& page, const std::string& id) {
    // Cuts from the opening tag up to, not including, the closing one. Without such a table the
    // result is empty, so a check that some text is absent passes on it as well.
    const std::size_t start = page.find("<table id=\"" + id + "\"");
    if (start == std::string::npos) return "";
    return page.substr(start, page.find("</table>", start) - start);
}

// The body of an HTTP answer.
std::string Body(const std::string& answer) {
    // The first blank line ends the headers; the 4 skips its "\r\n\r\n".
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Each test gets its own database, a console on its own port and two clocks. The requests go over
// real connections, so routing, headers and cookies are tested along with the pages.
class WebConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string file = home_.file("Client.db");
        {
            // The inner scope closes this writing store before the console's own store opens the
            // same file.
            SqliteRecordStore store(file, true);
            // Five rows: two successful issues in room 1101 on different days, a failed issue and
            // an unanswered erase in 2202, and a read without a room. The counts expected by the
            // tests below rest on them.
            store.AddCardEvent(Event("IssueCard", "200", "001001101", 1));
            store.AddCardEvent(Event("IssueCard", "200", "001001101", 30));
            store.AddCardEvent(Event("IssueCard", "500", "002002202", 2, "写卡失败"));
            store.AddCardEvent(Event("EraseCard", "", "002002202", 3, "=HYPERLINK(\"x\")"));
            store.AddCardEvent(Event("ReadCard", "200", "", 4));
            IssueCardRecord record;
            record.RegisterId = "R-1";
            record.CardNo = "1001";
            record.RoomNo = "001001101";
            record.GuestName = "<img src=x onerror=alert(1)>";
            record.OpratingTime = kNow - 1h;
            store.AddIssueCardRecord(record);
            // The room key of a card event is building, floor and lock number joined: "0" + "01" +
            // "001101" is the "001001101" used above, which the pages then show as room 1101.
            store.SetPmsRoom({"1101", "0", "01", "001101"});
            store.SetPmsRoom({"2202", "0", "02", "002202"});
        }
        WebConsoleSources sources;
        sources.checkPassword = [](const std::string& entered) { return entered == "zivret"; };
        // Reads the member at each call, so a test can set initialPassword_ after the console has
        // started.
        sources.initialPassword = [this](const std::string& entered) { return entered == initialPassword_; };
        sources.initialPasswordInUse = [this] { return !initialPassword_.empty(); };
        sources.metrics = &metrics_;
        sources.store = std::make_unique<SqliteRecordStore>(file, false, true);
        sources.listener = "门锁接口，端口 4001";
        sources.encoders = [] {
            // The last field is the busy flag, shown as 空闲 or 忙. The second id holds markup
            // characters so that the pages have something to escape.
            return std::vector<EncoderStatus>{{"1", "COM1", false}, {"front<2>", "COM2", true}};
        };
        sources.now = [] { return kNow; };
        // Session idling and login waits run on this clock, apart from the calendar time above. A
        // test moves clock_ forward instead of sleeping, and the dates on the pages stay put.
        sources.clock = [this] { return clock_; };
        console_ = std::make_unique<WebConsole>(std::move(sources));
        // Port 0 lets the system pick a free port; the requests ask Port() for it.
        console_->Start("127.0.0.1", 0, nullptr);
    }

    std::string Get(const std::string& path, const std::string& cookie) {
        return testsupport::Exchange(
                   console_->Port(),
                   "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n", 10s)
            .value_or("<no connection>");
    }
    // Logs in and gives the cookie to send ("name=value").
    std::string Login() {
        // Sends an Origin that matches the Host, as a browser posting the console's own form does.
        const std::string body = "password=zivret";
        const std::string answer =
            testsupport::Exchange(console_->Port(),
                                  "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body,
                                  10s)
                .value_or("");
        // The 12 is the length of "Set-Cookie: ". The cut at the first ';' leaves out the
        // attributes, and a refused login gives an empty string.
        const std::size_t at = answer.find("Set-Cookie: ");
        if (at == std::string::npos) return "";
        const std::size_t start = at + 12;
        return answer.substr(start, answer.find(';', start) - start);
    }

    // Gives the whole answer, so a test can look at the status line and the headers. With an empty
    // `origin` no Origin header is sent at all.
    std::string PostPassword(const std::string& password, const std::string& host = "127.0.0.1",
                             const std::string& origin = "") {
        const std::string body = "password=" + password;
        return testsupport::Exchange(
                   console_->Port(),
                   "POST /login HTTP/1.1\r\nHost: " + host + "\r\n" +
                       (origin.empty() ? "" : "Origin: " + origin + "\r\n") +
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body,
                   10s)
            .value_or("");
    }

    // Members are destroyed in reverse order: the console goes first, while the metrics, the clock
    // and the password it refers to still exist, and the folder with its database goes last.
    testsupport::TempDir home_;
    // The installation's initial password; none by default.
    std::string initialPassword_;
    std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
    MetricsRegistry metrics_;
    std::unique_ptr<WebConsole> console_;
};

TEST_F(WebConsoleTest, PagesNeedASessionThatEndsAtLogout) {
    // Without a session every one of these paths answers with a redirect, the CSV download
    // included.
    for (const char* path : {"/", "/trail", "/trail.csv", "/charts", "/rooms"})
        EXPECT_EQ(Get(path, "").rfind("HTTP/1.1 303", 0), 0u) << path;
    EXPECT_EQ(Get("/", "vorpade_session=guessed").rfind("HTTP/1.1 303", 0), 0u);
    const std::string cookie = Login();
    ASSERT_EQ(cookie.rfind("vorpade_session=", 0), 0u);
    const std::string status = Get("/", cookie);
    EXPECT_EQ(status.rfind("HTTP/1.1 200", 0), 0u) << status;
    EXPECT_NE(status.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << status;
    EXPECT_NE(status.find("X-Frame-Options: DENY"), std::string::npos);
    EXPECT_EQ(status.find("Access-Control-Allow-Origin"), std::string::npos);
    EXPECT_EQ(status.find("<script"), std::string::npos);
    // Today's trail: two issues and a read succeeded, one issue and one erase failed.
    EXPECT_NE(status.find("<td>发卡</td><td>1</td><td class=\"bad\">1</td>"), std::string::npos) << status;
    // Max-Age=0 makes the browser drop the cookie. The next line sends the same cookie once more,
    // which shows that the session has ended in the server too.
    EXPECT_NE(Get("/logout", cookie).find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(Get("/", cookie).rfind("HTTP/1.1 303", 0), 0u);
}

TEST_F(WebConsoleTest, TheStatusPageShowsEachEncoderWithWhatTheMetricsKnowOfItsPort) {
    // Only COM1 is reported to the metrics; COM2 stays untouched on purpose, for the unknown state
    // checked below.
    metrics_.SetEncoderOpen("COM1", true);
    metrics_.RecordEncoderCall("COM1", "GuestCard", false);
    const std::string status = Get("/", Login());
    EXPECT_NE(status.find("<tr><td>1</td><td>COM1</td><td><span class=\"ok\">已打开</span></td><td>空闲</td>"
                          "<td>GuestCard 失败于 "),
              std::string::npos)
        << status;
    // A port the metrics never saw is unknown; the id is text like every other value.
    EXPECT_NE(status.find("<tr><td>front&lt;2&gt;</td><td>COM2</td><td>未知</td><td>忙</td><td>无</td></tr>"),
              std::string::npos)
        << status;
}

TEST_F(WebConsoleTest, ASessionEndsAfterThirtyIdleMinutesAndLoginsComeFromTheConsolesOwnPages) {
    const std::string cookie = Login();
    clock_ += 29min;
    EXPECT_EQ(Get("/", cookie).rfind("HTTP/1.1 200", 0), 0u);  // in use: the idle time starts again
    clock_ += 29min;
    EXPECT_EQ(Get("/", cookie).rfind("HTTP/1.1 200", 0), 0u);
    // By now 58 minutes have passed since the login, so the limit counts idle time and not the
    // session's age. Only this step, 31 minutes without a request, goes past the 30.
    clock_ += 31min;
    EXPECT_EQ(Get("/", cookie).rfind("HTTP/1.1 303", 0), 0u);

    // A form posted from another origin is refused whatever its password.
    const std::string foreign = PostPassword("zivret", "127.0.0.1", "http://evil.example");
    EXPECT_EQ(foreign.rfind("HTTP/1.1 403", 0), 0u) << foreign;
}

TEST_F(WebConsoleTest, WrongPasswordsSlowTheirAddressButTheRightOneGetsInAfterTheWait) {
    // Four wrong tries are plain refusals; the fifth starts the wait, at one second.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(PostPassword("wrong").rfind("HTTP/1.1 401", 0), 0u);
    const std::string fifth = PostPassword("wrong");
    EXPECT_EQ(fifth.rfind("HTTP/1.1 429", 0), 0u);
    EXPECT_NE(fifth.find("Retry-After: 1\r\n"), std::string::npos) << fifth;
    // Within the wait not even the right password is checked, and the try does not count.
    EXPECT_EQ(PostPassword("zivret").rfind("HTTP/1.1 429", 0), 0u);
    // Each further wrong one doubles the wait, up to five minutes.
    std::string answer;
    // Each step of 5 minutes outlasts the longest wait, so every try here is really checked. From
    // 1 second the waits go 2, 4, 8 and so on to 256; the ninth doubling would be 512 and is
    // capped at 300, and the remaining rounds stay there.
    for (int i = 0; i < 12; ++i) {
        clock_ += 5min;
        answer = PostPassword("wrong");
    }
    EXPECT_NE(answer.find("Retry-After: 300\r\n"), std::string::npos) << answer;
    // One second short of the 300 the right password is still refused; the refusal does not
    // restart the wait, since one more second is enough.
    clock_ += 299s;
    EXPECT_EQ(PostPassword("zivret").rfind("HTTP/1.1 429", 0), 0u);
    clock_ += 1s;
    EXPECT_EQ(PostPassword("zivret").rfind("HTTP/1.1 303", 0), 0u);
    // Forgiven with the login: the next wrong one is only wrong.
    EXPECT_EQ(PostPassword("wrong").rfind("HTTP/1.1 401", 0), 0u);
}

TEST_F(WebConsoleTest, OnlyTheConsolesOwnHostNamesAreServed) {
    // A name rebound to this machine is refused before anything else, its login included.
    for (const char* path : {"/login", "/trail", "/static/console.css"}) {
        const std::string answer =
            testsupport::Exchange(console_->Port(),
                                  std::string("GET ") + path + " HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n",
                                  10s)
                .value_or("");
        EXPECT_EQ(answer.rfind("HTTP/1.1 421", 0), 0u) << path << answer;
    }
    // The password is right and the Origin agrees with the Host, so nothing but the host name can
    // cause this refusal.
    const std::string rebound = PostPassword("zivret", "evil.example", "http://evil.example");
    EXPECT_EQ(rebound.rfind("HTTP/1.1 421", 0), 0u) << rebound;
    EXPECT_EQ(rebound.find("Set-Cookie"), std::string::npos);
    // The loopback's name and the bind address, with any port, are the console's own.
    for (const char* host : {"localhost:8080", "LOCALHOST", "127.0.0.1:8080"}) {
        // The Origin repeats the Host exactly, port and letter case included, so that the origin
        // check passes and only the host name is on trial.
        const std::string own = PostPassword("zivret", host, std::string("http://") + host);
        EXPECT_EQ(own.rfind("HTTP/1.1 303", 0), 0u) << host << own;
    }
}

// AcceptsHost is tried on the default options, a wildcard bind and a named bind. The default takes
// the loopback names; once Bind is another address, localhost is no longer accepted.
TEST(WebOptionsTest, HostNamesAreTheBindAddressTheLoopbacksNameAndTheListedOnes) {
    WebOptions local("");
    WebOptions wide("");
    wide.Bind = "0.0.0.0";
    WebOptions named("");
    named.Bind = "192.0.2.10";
    // The blanks and the capital are deliberate: entries are trimmed and compared without regard
    // to case, so "console:1" matches " Console ".
    named.HostNames = " desk.hotel.example , Console ";
    const struct {
        const WebOptions& options;
        const char* host;
        bool accepted;
    } cases[] = {
        {local, "127.0.0.1", true},
        {local, "localhost:80", true},
        {local, "", false},
        {local, "127.0.0.1.evil.example", false},
        {local, "evil.example", false},
        {wide, "192.0.2.7:8443", true},
        {wide, "evil.example", false},
        {wide, "localhost", false},
        {named, "192.0.2.10:8443", true},
        {named, "DESK.hotel.example", true},
        {named, "console:1", true},
        {named, "localhost", false},
        {named, "hotel.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.options.AcceptsHost(c.host), c.accepted) << c.host;
}

TEST_F(WebConsoleTest, ThePublishedInitialPasswordOpensNothing) {
    // The same word also passes checkPassword, so the refusal below must come from the check for
    // the initial password.
    initialPassword_ = "zivret";
    const std::string page = Get("/login", "");
    EXPECT_NE(page.find("vorpade-passwd"), std::string::npos) << page;
    const std::string refused = PostPassword("zivret");
    EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;
    EXPECT_EQ(refused.find("Set-Cookie"), std::string::npos);
    EXPECT_NE(refused.find("vorpade-passwd"), std::string::npos);
}

TEST_F(WebConsoleTest, TheTrailFiltersAndShowsEveryStoredValueAsText) {
    const std::string cookie = Login();
    const std::string all = Get("/trail", cookie);
    EXPECT_NE(all.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << all;
    EXPECT_EQ(all.find("<img src=x"), std::string::npos);
    // A PMS room number stands for its lock; the lock number alone does too. Rooms are shown
    // by their PMS room number.
    for (const char* room : {"1101", "001101"}) {
        // Both spellings must lead to the same lock, in the card events and in the issue records
        // alike. The absence of 2202 is checked on the whole page.
        const std::string page = Get(std::string("/trail?room=") + room, cookie);
        EXPECT_NE(Table(page, "trail").find("<td>1101</td>"), std::string::npos) << room;
        EXPECT_NE(Table(page, "records").find("<td>1101</td>"), std::string::npos) << room;
        EXPECT_EQ(page.find("<td>2202</td>"), std::string::npos) << room;
    }
    // The filters combine: the erase in 2202 failed too but is another operation, which leaves the
    // one failed issue.
    const std::string failed = Get("/trail?result=failed&op=IssueCard", cookie);
    EXPECT_NE(Table(failed, "trail").find("写卡失败"), std::string::npos) << failed;
    EXPECT_EQ(Table(failed, "trail").find("<td>1101</td>"), std::string::npos);
    // Both bounds are inclusive days: the same date twice covers that whole day.
    const std::string dated = Get("/trail?from=2026-03-09&to=2026-03-09", cookie);  // the one 30 hours ago
    EXPECT_NE(dated.find("2026-03-09 09:30:00"), std::string::npos) << dated;
    EXPECT_EQ(dated.find("2026-03-10 14:30:00"), std::string::npos);
    EXPECT_NE(Get("/trail?from=yesterday", cookie).find("起始日期 “yesterday” 无效"), std::string::npos);
    // A hostile filter value comes back as text in the form and the links.
    const std::string echoed = Get("/trail?room=%22%3E%3Cscript%3E", cookie);
    EXPECT_EQ(echoed.find("\"><script>"), std::string::npos);
    EXPECT_NE(echoed.find("value=\"&quot;&gt;&lt;script&gt;\""), std::string::npos);

    // Filtered by lock number, yet the rows show the PMS room number 2202.
    const std::string csv = Get("/trail.csv?room=002202", cookie);
    const std::string bytes = Body(csv);
    // The three leading bytes are the UTF-8 byte order mark, by which spreadsheet programs
    // recognise the encoding of the Chinese headings.
    EXPECT_EQ(bytes.rfind("\xEF\xBB\xBF时间,操作,结果,原因,卡号,房间,登记号,", 0), 0u) << bytes;
    EXPECT_NE(bytes.find("2026-03-10 13:30:00,发卡,失败,写卡失败,1002,2202,"), std::string::npos) << bytes;
    // A reason a spreadsheet would run as a formula stays text.
    EXPECT_NE(bytes.find(",注销,失败,\"'=HYPERLINK(\"\"x\"\")\","), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("1101"), std::string::npos);
    EXPECT_NE(csv.find("Content-Disposition: attachment"), std::string::npos);
}

TEST_F(WebConsoleTest, ChartsAndRoomsAreDrawnFromTheStore) {
    const std::string cookie = Login();
    const std::string charts = Get("/charts", cookie);
    // Counts the two successful issues, 1 and 30 hours ago; the failed one is not a card issued.
    // Each falls into the bar of its hour, 14:30 into 14 and 09:30 into 09.
    EXPECT_NE(charts.find("共 2 张"), std::string::npos) << charts;
    EXPECT_NE(charts.find("<title>2026-03-10 14 时：1 张</title>"), std::string::npos) << charts;
    EXPECT_NE(charts.find("<title>2026-03-09 09 时：1 张</title>"), std::string::npos);
    EXPECT_NE(charts.find("写卡失败"), std::string::npos);
    const std::string rooms = Get("/rooms?q=2202", cookie);
    EXPECT_NE(rooms.find("<td>2202</td>"), std::string::npos) << rooms;
    EXPECT_EQ(rooms.find("<td>1101</td>"), std::string::npos);
}

TEST_F(WebConsoleTest, TheTrailSpeaksTheManagersWordsAndFindsGuestsRegistrationsAndCards) {
    {
        // A second store adds rows to the file the running console already has open; the pages
        // must show them without a restart.
        SqliteRecordStore store(home_.file("Client.db"), true);
        CardEvent blank = Event("ReadCard", "OK", "112112003", 5);
        // This number is shown as the word 空白卡 (blank card). The "OK" result counts as success
        // just like "200".
        blank.CardNo = 16777215;
        store.AddCardEvent(blank);
        // Neither a code nor a reason: shown as a failure with the reason 未回复 (no reply). The
        // registration number's leading zeros matter to the searches below.
        CardEvent unanswered = Event("IssueCard", "", "112112003", 6);
        unanswered.RegisterId = "0012";
        store.AddCardEvent(unanswered);
    }
    const std::string cookie = Login();
    const std::string trail = Table(Get("/trail", cookie), "trail");
    // Outcomes and reasons in words, never the protocol's codes.
    for (const char* code : {">200<", ">500<", ">OK<", ">16777215<", ">112112003<"})
        EXPECT_EQ(trail.find(code), std::string::npos) << code << "\n" << trail;
    EXPECT_NE(
        trail.find("<td>2026-03-10 13:30:00</td><td>发卡</td><td class=\"bad\">失败</td><td>写卡失败</td>"
                   "<td>1002</td><td>2202</td>"),
        std::string::npos)
        << trail;
    // A room the room table does not know is its lock's building, floor and room.
    EXPECT_NE(trail.find("<td>读卡</td><td class=\"ok\">成功</td><td></td><td>空白卡</td><td>1-12-003</td>"),
              std::string::npos)
        << trail;
    EXPECT_NE(trail.find("<td class=\"bad\">失败</td><td>未回复</td>"), std::string::npos) << trail;

    // Part of the guest's name finds the issue record; its registration number finds the trail
    // rows too, leading zeros and all; the blank card's word finds the blank card.
    const std::string byGuest = Get("/trail?guest=onerror", cookie);
    EXPECT_NE(Table(byGuest, "records").find("R-1"), std::string::npos) << byGuest;
    EXPECT_NE(Table(Get("/trail?reg=0012", cookie), "trail").find("未回复"), std::string::npos);
    // Registration numbers are compared as text: 12 does not find 0012.
    EXPECT_EQ(Table(Get("/trail?reg=12", cookie), "trail").find("未回复"), std::string::npos);
    // The encoded value is 空白卡, the word the page itself shows for such a card.
    const std::string byCard = Table(Get("/trail?card=%E7%A9%BA%E7%99%BD%E5%8D%A1", cookie), "trail");
    EXPECT_NE(byCard.find("空白卡"), std::string::npos) << byCard;
    EXPECT_EQ(byCard.find("写卡失败"), std::string::npos) << byCard;
    // A card filter that is neither a number nor that word gets a message.
    EXPECT_NE(Get("/trail?card=12a", cookie).find("卡号 “12a” 无效"), std::string::npos);
}

TEST_F(WebConsoleTest, TheDayPageCountsEachHourReasonAndEncoder) {
    {
        SqliteRecordStore store(home_.file("Client.db"), true);
        // At 08:30, seven hours before kNow, and on the second encoder, so that encoder's row
        // counts exactly one failure.
        CardEvent other = Event("IssueCard", "500", "001001101", 7, "读卡器未连接");
        other.EncoderId = "front<2>";
        store.AddCardEvent(other);
        // A failure without a written reason is no bare code either.
        store.AddCardEvent(Event("ReadCard", "500", "", 9));
    }
    const std::string cookie = Login();
    const std::string day = Get("/day?date=2026-03-10", cookie);
    // 14:30 one issue; 13:30 a failed issue; 12:30 a failed erase; 11:30 a read; 08:30 on encoder 2.
    EXPECT_NE(Table(day, "day-hours")
                  .find("<tr><td>14:00–15:00</td><td class=\"number\">1</td><td class=\"number\">0</td>"),
              std::string::npos)
        << day;
    // Pairs of succeeded and failed for issues, reads and erases: 1 and 2 (13:30 and 08:30), 1 and
    // 1 (11:30 and 06:30), 0 and 1 (12:30, unanswered). Only failure counts above zero carry the
    // "bad" class.
    EXPECT_NE(
        Table(day, "day-total")
            .find("<td>合计</td><td class=\"number\">1</td><td class=\"number bad\">2</td><td "
                  "class=\"number\">1</td><td class=\"number bad\">1</td><td class=\"number\">0</td><td "
                  "class=\"number bad\">1</td>"),
        std::string::npos)
        << day;
    const std::string reasons = Table(day, "day-reasons");
    EXPECT_NE(reasons.find("<td>写卡失败</td><td class=\"number\">1</td>"), std::string::npos) << reasons;
    EXPECT_NE(reasons.find("读卡器未连接"), std::string::npos);
    EXPECT_NE(reasons.find("<td>未记录原因</td>"), std::string::npos) << reasons;
    EXPECT_EQ(reasons.find("结果码"), std::string::npos) << reasons;
    EXPECT_NE(Table(day, "day-encoders")
                  .find("<td>front&lt;2&gt;</td><td class=\"number\">0</td><td "
                        "class=\"number bad\">1</td>"),
              std::string::npos)
        << day;
    // Yesterday's issue is yesterday's; a date that is no date says so, in words, and shows today.
    EXPECT_NE(Table(Get("/day?date=2026-03-09", cookie), "day-total").find("<td class=\"number\">1</td>"),
              std::string::npos);
    // Well formed, but no day of the calendar, so the check must go beyond the shape of the text.
    const std::string bad = Get("/day?date=2026-02-30", cookie);
    EXPECT_NE(bad.find("日期 “2026-02-30” 无效"), std::string::npos) << bad;
    EXPECT_NE(bad.find("2026-03-10 日报"), std::string::npos);
}

TEST_F(WebConsoleTest, ADownEncoderTurnsTheStatusPageRed) {
    const std::string cookie = Login();
    // No encoder has reported a state yet, and an unknown state is no fault: no banner.
    EXPECT_EQ(Get("/", cookie).find("class=\"banner\""), std::string::npos);
    metrics_.SetEncoderOpen("COM2", false);
    metrics_.RecordEncoderCall("COM2", "write", false);
    const std::string status = Get("/", cookie);
    const std::size_t banner = status.find("class=\"banner\"");
    ASSERT_NE(banner, std::string::npos) << status;
    // The banner has to stand above the page's listener section.
    EXPECT_LT(banner, status.find("<h2>监听</h2>"));
    EXPECT_NE(status.find("读卡器 front&lt;2&gt;（COM2）未连接"), std::string::npos) << status;
    // The encoder's last error names the call in words.
    EXPECT_NE(status.find("<td>写卡 失败于 "), std::string::npos) << status;
}

TEST_F(WebConsoleTest, TheCsvHoldsEveryRowAndTheSpreadsheetKeepsTextAndDates) {
    // The SQL below counts i from 0 to 2599, so its bound must change together with this number.
    constexpr int kRows = 2600;
    {
        // Over six weeks with a gap of weeks, more rows on one day than a read takes.
        SqliteDatabase db(home_.file("Client.db"), false);
        // One row a minute: the first 1500 run from 1 January 00:00 to 2 January 00:59. From i =
        // 1500 the offset jumps to 40 days, so the other 1100 start on 10 February 00:00 and end
        // at 18:19. Plain SQL fills the table in one statement.
        db.Exec(
            "insert into T_CardEvent(EventTime, Peer, Operation, EncoderId, ResultCode, Reason, CardNo, "
            "RoomKey,"
            " RegisterId) with recursive t(i) as (select 0 union all select i + 1 from t where i < 2599)"
            " select datetime('2026-01-01', '+' || (case when i < 1500 then i else 40 * 1440 + i - 1500 end) "
            "||"
            " ' minutes'), '127.0.0.1', 'IssueCard', '1', '200', '', 1000, '001001101', '0012' from t");
    }
    const std::string cookie = Login();
    // The range ends before March and so keeps out the rows of SetUp.
    const std::string csv = Body(Get("/trail.csv?from=2026-01-01&to=2026-02-28", cookie));
    std::size_t lines = 0;
    // Steps past each "\r\n" found; the header line accounts for the extra one in the expected
    // count.
    for (std::size_t at = 0; (at = csv.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    EXPECT_EQ(lines, kRows + 1u);
    // A row from the later block (i = 2579), then the very oldest: both sides of the gap must be
    // there.
    EXPECT_NE(csv.find("\r\n2026-02-10 17:59:00,发卡,成功,"), std::string::npos);
    EXPECT_NE(csv.rfind("\r\n2026-01-01 00:00:00,发卡,成功,,1000,1101,0012,"), std::string::npos);

    // The room and the start date leave only the two issues of SetUp, since the bulk rows of the
    // same room are older. Newest first, row 2 of the sheet is the 14:30 one with card 1001.
    const std::string xlsx = Body(Get("/trail.xlsx?room=1101&from=2026-03-09", cookie));
    const std::string file = home_.file("trail.xlsx");
    {
        // The scope closes the stream, which writes everything out before python3 opens the file.
        std::ofstream out(file, std::ios::binary);
        out << xlsx;
    }
    // The workbook is read back by a separate Python script that prints one fact a line: sheet,
    // cell, type and value, with s for text.
    const auto read = testsupport::RunCommand({"/usr/bin/python3", READ_XLSX, file});
    ASSERT_EQ(read.exitStatus, 0) << read.output;
    // Text stays text (leading zeros and all), times are dates, the header stays put, and the
    // columns are as wide as their contents.
    for (const char* line : {"卡操作 freeze A2", "卡操作 A1 s 时间", "卡操作 A2 datetime 2026-03-10 14:30:00",
                             "卡操作 B2 s 发卡", "卡操作 C2 s 成功", "卡操作 E2 s 1001", "卡操作 F2 s 1101",
                             "发卡记录 A2 datetime 2026-03-10 14:30:00", "发卡记录 C2 s 1001",
                             "发卡记录 D2 s <img src=x onerror=alert(1)>", "发卡记录 E2 s R-1",
                             "卡操作 width A 21", "卡操作 width B 6"})
        EXPECT_NE(read.output.find(std::string(line) + "\n"), std::string::npos) << line << "\n"
                                                                                 << read.output;
}

TEST(AlertBannerTest, EachFaultIsNamedWithWhatToDo) {
    using web::StatusFacts;
    // Conditions that must not raise the alarm: an encoder whose state is unknown and a small
    // backlog of 3 records waiting 60 seconds.
    StatusFacts quiet;
    quiet.encoders = {{"1", "COM1", true}, {"2", "COM2", std::nullopt}};
    quiet.fiasLink = std::make_pair(false, true);  // another desk holds the link
    quiet.spool = web::SpoolBacklog{3, 60};
    EXPECT_EQ(web::AlertBanner(quiet), "");

    StatusFacts encoder;
    encoder.encoders = {{"<1>", "COM1", false}};
    StatusFacts link;
    link.fiasLink = std::make_pair(false, false);
    StatusFacts database;
    database.databaseProblem = "connection refused";
    StatusFacts spool;
    // Twelve records waiting 600 seconds, which the banner words as 10 minutes.
    spool.spool = web::SpoolBacklog{12, 600};
    // Each set of facts has a single fault. The closing strong tag in the expected text separates
    // the fault from the advice that follows it.
    const std::pair<const StatusFacts*, const char*> cases[] = {
        {&encoder, "读卡器 &lt;1&gt;（COM1）未连接</strong>：请检查发卡器的电源和数据线"},
        {&link, "FIAS 链路已断开</strong>：请确认 PMS 的接口服务在运行"},
        {&database, "记录库无法访问</strong>（connection refused）：请检查数据库服务器"},
        {&spool, "本机缓存中有 12 条记录已等待 10 分钟未写入记录库"},
    };
    for (const auto& [facts, words] : cases) {
        const std::string banner = web::AlertBanner(*facts);
        EXPECT_EQ(banner.rfind("<section class=\"banner\" role=\"alert\"", 0), 0u) << words;
        EXPECT_NE(banner.find(words), std::string::npos) << banner;
    }
}

TEST(RowWalkTest, GivesEveryRowOnceAcrossDaysGapsAndRowsWithoutTime) {
    // Rows newest first as a store gives them: three busy days weeks apart, then two rows whose
    // time cannot be read (sorted last, as a store sorts no time), and a filter's bounds.
    std::vector<CardEvent> rows;
    // Ids are handed out in the order the rows are stored, newest first, so a correct walk over
    // everything yields exactly 0, 1, 2 and so on.
    int64_t id = 0;
    for (int day : {40, 3, 2}) {
        // 2500 rows 30 seconds apart span 20:49:30, so each block stays within its own day: 10
        // February, 4 January and 3 January.
        for (int i = 2499; i >= 0; --i) {
            CardEvent e;
            e.EventTime =
                platform::MakeDateTime(2026, 1, 1) + std::chrono::days(day) + std::chrono::seconds(i * 30);
            e.CardNo = id++;
            rows.push_back(e);
        }
    }
    for (int i = 0; i < 2; ++i) {
        CardEvent e;
        e.UnreadableTime = "yesterday";
        e.CardNo = id++;
        rows.push_back(e);
    }
    int fetches = 0;
    // Behaves like a store's paged query: From is inclusive, Until exclusive, and as soon as
    // either is set the rows without a time drop out. `fetches` counts the queries the walk costs.
    const auto fetch = [&](const TrailFilter& f, int64_t offset, int limit) {
        ++fetches;
        std::vector<CardEvent> matching;
        for (const CardEvent& r : rows) {
            const bool timed = r.UnreadableTime.empty();
            if ((f.From || f.Until) && !timed) continue;
            if (f.From && r.EventTime < *f.From) continue;
            if (f.Until && r.EventTime >= *f.Until) continue;
            matching.push_back(r);
        }
        std::vector<CardEvent> page;
        for (auto i = offset;
             i < static_cast<int64_t>(matching.size()) && page.size() < static_cast<std::size_t>(limit); ++i)
            page.push_back(matching[static_cast<std::size_t>(i)]);
        return page;
    };
    // Runs a walk to its end, which an empty batch marks, and collects the ids. The second
    // callback tells the walker a row's time, or nullopt when it has none.
    const auto walk = [&](const TrailFilter& filter) {
        web::RowWalk<CardEvent> walker(filter, fetch,
                                       [](const CardEvent& e) -> std::optional<platform::DateTime> {
                                           if (!e.UnreadableTime.empty()) return std::nullopt;
                                           return e.EventTime;
                                       });
        std::vector<int64_t> ids;
        for (auto batch = walker.Next(); !batch.empty(); batch = walker.Next())
            for (const CardEvent& r : batch) ids.push_back(*r.CardNo);
        return ids;
    };
    std::vector<int64_t> all(rows.size());
    std::iota(all.begin(), all.end(), 0);
    // Equality with the counted sequence rules out a lost, repeated or misplaced row at once, the
    // two rows without a time included.
    EXPECT_EQ(walk({}), all);
    // A day at a time: the probes and pages of three days and the rows without time, no more.
    EXPECT_LT(fetches, 20);
    TrailFilter bounded;
    // Noon on 4 January is i = 1440 (1440 × 30 s = 12 h), so ids 2500 to 3559 of that day remain,
    // 1060 rows. The oldest row of 10 February lies exactly on the exclusive upper bound and stays
    // out.
    bounded.From = platform::MakeDateTime(2026, 1, 4, 12);
    bounded.Until = platform::MakeDateTime(2026, 2, 10);
    const std::vector<int64_t> ids = walk(bounded);
    ASSERT_EQ(ids.size(), 2500u - 1440u);
    EXPECT_EQ(ids.front(), 2500);
    EXPECT_EQ(ids.back(), 2500 + 2500 - 1440 - 1);
}

TEST(WebPagesTest, TextIsEscapedForHtmlAndCsv) {
    EXPECT_EQ(web::Html("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
    // Pairs of input and expected field. A comma, quote or line break forces quoting; a leading =,
    // -, @, tab or carriage return gets an apostrophe; other control characters and the direction
    // override U+202E are written out byte by byte as \xNN. Some literals are split because a hex
    // escape takes in every hex digit that follows, so the b after \x07 would become part of it.
    const std::pair<const char*, const char*> csv[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"-1+1", "'-1+1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tcmd", "'\tcmd"},
        {"\r=1", "\"'\r=1\""},
        {"a\x1B]0;title\x07"
         "b\x7F",
         "a\\x1B]0;title\\x07b\\x7F"},
        {"\xC2\x9B"
         "2J",
         "\\xC2\\x9B2J"},
        {"gnp.\xE2\x80\xAE"
         "exe",
         "gnp.\\xE2\\x80\\xAEexe"},
    };
    for (const auto& [in, out] : csv) EXPECT_EQ(web::CsvField(in), out) << in;
    // A stored right-to-left override cannot turn the page's text around.
    EXPECT_EQ(web::Html("a\xE2\x80\xAE"
                        "b"),
              "a\\xE2\\x80\\xAEb");
    // Every UTF-8 byte is encoded by itself, and a space becomes %20, not a plus sign.
    EXPECT_EQ(web::UrlEncode("房 1&2"), "%E6%88%BF%201%262");
}

}  // namespace
