// api-token: the HTTP key API's tokens added (the token shown this once), listed and revoked.
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "admintool/AdminCommands.h"
#include "admintool/AdminStores.h"
#include "admintool/Listings.h"
#include "shell/ApiTokens.h"
#include "store/PostgresRecordStore.h"

namespace admintool {

namespace {

// Runs `step` on the store; a shared database that refuses the role (neither a desk's nor the
// reader's may touch the tokens) is named with what to do instead.
template <typename Step>
auto OnTokens(Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const PostgresError& e) {
        if (e.SqlState() != "42501") throw;
        throw StoreError(std::string(e.what()) +
                         "（API 令牌只由库的所有者管理: 请用 --conninfo 以所有者的角色连接）");
    }
}

void CheckName(const std::string& name) {
    if (!IsValidApiTokenName(name))
        throw UsageError("API 令牌名称无效: " + Printable(name) +
                         "（应为 1 到 64 个字符，只含字母、数字、“.”、“_”和“-”）");
}

int Add(const Arguments& args, std::ostream& out, std::ostream& err) {
    const std::string& name = args.operands[1];
    CheckName(name);
    const std::string given = args.scopes.value_or(kDefaultApiScopes);
    const std::optional<std::vector<std::string>> scopes = ParseApiScopes(given);
    if (!scopes)
        throw UsageError("API 令牌权限无效: " + Printable(given) +
                         "（应为 keys:write、cards:read、cards:erase 中的一项或几项，以逗号分隔）");
    const std::string scopeList = JoinApiScopes(*scopes);
    // The store keeps only the hash: the token itself goes to the person once, here, and nowhere else.
    const std::string token = NewApiToken();
    const std::unique_ptr<RecordStore> store = OpenStoreToChange(args, true);
    OnTokens([&] { store->AddApiToken(name, scopeList, ApiTokenHash(token), platform::Now()); });
    out << token << '\n';
    err << "已添加 API 令牌 " << name << "（权限: " << scopeList
        << "）。上面的令牌只显示这一次，请立即妥善保存；记录库只保存它的散列值，无法再次查看。\n";
    return 0;
}

int List(const Arguments& args, std::ostream& out) {
    // Read only: Client.db is not changed by a listing, and a shared database is read as
    // --conninfo's role when one is named.
    const std::unique_ptr<RecordStore> store =
        args.databaseConninfo.empty() ? OpenConfiguredStore(args) : OpenStoreToChange(args);
    const std::vector<ApiTokenRow> tokens = OnTokens([&] { return store->ApiTokens(); });
    PrintListing(
        {"名称", "权限", "创建时间", "最后使用", "状态"},
        {"name", "scopes", "created", "last_used", "status"},
        [&](const std::function<void(const Row&)>& emit) {
            for (const ApiTokenRow& token : tokens) {
                emit({token.Name, token.Scopes, TimeText(token.Created), TimeText(token.LastUsed),
                      token.Revoked ? "已吊销 " + TimeText(token.Revoked) : std::string("有效")});
            }
        },
        args, out);
    return 0;
}

int Revoke(const Arguments& args, std::ostream& out, std::ostream& err) {
    const std::string& name = args.operands[1];
    CheckName(name);
    const std::unique_ptr<RecordStore> store = OpenStoreToChange(args);
    if (!OnTokens([&] { return store->RevokeApiToken(name, platform::Now()); })) {
        err << "vorpade-admin: 没有名为 " << name << " 的有效 API 令牌（不存在或已吊销）\n";
        return 1;
    }
    out << "已吊销 API 令牌 " << name << '\n';
    return 0;
}

}  // namespace

int ApiTokens(const Arguments& args, std::ostream& out, std::ostream& err) {
    const std::string& what = args.operands[0];
    if (what == "add") return Add(args, out, err);
    if (what == "list") return List(args, out);
    return Revoke(args, out, err);
}

}  // namespace admintool
