/*
 * Turns the facts into one list item per fault, in a fixed order: encoders, FIAS link, record
 * store, spool. With no faults it gives an empty string, so the page shows no banner at all.
 */
#include "web/StatusBanner.h"

#include "web/WebPages.h"

namespace web {

std::string AlertBanner(const StatusFacts& facts) {
    std::vector<std::string> faults;
    for (const EncoderFact& encoder : facts.encoders) {
        // An encoder nothing has tried yet counts as open, so it raises no alarm.
        if (encoder.open.value_or(true)) continue;
        faults.push_back("<strong>读卡器 " + Html(encoder.id) + "（" + Html(encoder.port) +
                         "）未连接</strong>：请检查发卡器的电源和数据线，插好后重启门锁接口服务；在此之前，"
                         "发往这台读卡器的制卡请求都会失败。");
    }
    if (facts.fiasLink && !facts.fiasLink->first && !facts.fiasLink->second) {
        faults.push_back(
            "<strong>FIAS 链路已断开</strong>：请确认 PMS 的接口服务在运行、网络可以连通；链路会自动重连，"
            "在此之前 PMS 发来的制卡请求不会到达。");
    }
    if (facts.databaseProblem) {
        faults.push_back("<strong>记录库无法访问</strong>（" + Html(*facts.databaseProblem) +
                         "）：请检查数据库服务器是否运行、网络是否连通，或联系 IT 人员。");
    }
    // A wait of exactly 300 seconds already counts, and whole minutes are shown: 300 and 359
    // seconds both read as 5.
    if (facts.spool && facts.spool->rows > 0 && facts.spool->oldestSeconds >= kStuckSpoolSeconds) {
        faults.push_back("<strong>本机缓存中有 " + std::to_string(facts.spool->rows) + " 条记录已等待 " +
                         std::to_string(facts.spool->oldestSeconds / 60) +
                         " 分钟未写入记录库</strong>：请检查记录库的连接；连接恢复后会自动补写。");
    }
    if (faults.empty()) return "";
    std::string banner = "<section class=\"banner\" role=\"alert\" id=\"alerts\"><h2>需要处理</h2><ul>";
    for (const std::string& fault : faults) banner += "<li>" + fault + "</li>";
    return banner + "</ul></section>";
}

}  // namespace web
