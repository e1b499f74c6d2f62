/*
 * Builds the web console from its settings and starts it listening. StartWebConsole checks the
 * port, gets a TLS context unless the bind address is the loopback, gathers what the console works
 * with through SourcesOf, and only then listens. SourcesOf turns the setup into password
 * callbacks, copied settings and a store connection. A store that cannot be opened leaves its
 * error text and does not stop the console, whereas a missing TLS context or a failure to listen
 * yields a null pointer.
 */
#include "web/WebConsole.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/IniFile.h"
#include "platform/Tls.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/SysOptionUnit.h"
#include "shell/TlsOptions.h"
#include "store/PostgresRecordStore.h"
#include "store/SqliteRecordStore.h"
#include "web/HttpsContext.h"
#include "web/WebOptions.h"

namespace {

// A reading connection of the console's own, so a long page never holds up a card request; when
// there is none, `sources` says why.
void OpenOwnStore(const StoreSettings& store, const std::string& conninfo, const std::string& dataDirectory,
                  WebConsoleSources& sources) {
    // Set before the attempt to open, so it holds even when opening fails.
    sources.sharedStore = store.IsPostgres();
    try {
        if (store.IsPostgres()) {
            PostgresOptions pg = PostgresOptionsOf(store);
            pg.applicationName = store.ApplicationName + " web";
            sources.store =
                std::make_unique<PostgresRecordStore>(conninfo.empty() ? store.Conninfo : conninfo, pg);
        } else {
            // The file name is appended as it stands, so dataDirectory must end in a separator:
            // "/data/" gives "/data/Client.db".
            sources.store = std::make_unique<SqliteRecordStore>(dataDirectory + "Client.db", false, true);
        }
    } catch (const std::exception& e) {
        sources.storeProblem = e.what();
    }
}

WebConsoleSources SourcesOf(const WebConsoleSetup& setup) {
    WebConsoleSources sources;
    const TSysOption* sysOption = &setup.sysOption;
    // The callback keeps a pointer, not a copy, so the option object must outlive the console.
    sources.checkPassword = [sysOption](const std::string& entered) {
        if (sysOption->UsesInitialPassword()) {
            // vorpade-passwd may have set the password since the start: the file has it then.
            const std::string stored =
                platform::IniFile(sysOption->FileName).ReadString("SysOption", "Password", "");
            if (!stored.empty()) return PasswordMatches(stored, entered);
        }
        return sysOption->CheckPassword(entered);
    };
    // The setting is fetched once, here, and kept by value; an empty one matches nothing, not even
    // an empty entry.
    sources.initialPassword = [initial = InitialPasswordSetting()](const std::string& entered) {
        return !initial.empty() && PasswordMatches(initial, entered);
    };
    // Reads the file again at each call, so a password stored there while the console runs ends
    // this state without a restart.
    sources.initialPasswordInUse = [sysOption] {
        return sysOption->UsesInitialPassword() &&
               platform::IniFile(sysOption->FileName).ReadString("SysOption", "Password", "").empty();
    };
    sources.web = setup.web;
    sources.metrics = setup.metrics;
    sources.encoders = setup.encoders;
    sources.listener =
        KindTitle(setup.kind) + "，端口 " + std::to_string(KindPort(setup.sysOption, setup.kind));
    OpenOwnStore(setup.store, setup.web.Conninfo, setup.dataDirectory, sources);
    return sources;
}

}  // namespace

std::unique_ptr<WebConsole> StartWebConsole(const WebConsoleSetup& setup) {
    const WebOptions& web = setup.web;
    if (!web.Wanted()) return nullptr;
    if (web.PortNo > 65535) {
        WriteLog("网页控制台端口 " + std::to_string(web.PortNo) + " 无效, 网页控制台未启动");
        return nullptr;
    }
    std::shared_ptr<platform::TlsContext> tls;
    if (!web.LocalOnly()) {
        tls = HttpsContext("网页控制台", "[Web] Bind=" + web.Bind, setup.tls);
        // Without a context the console stays off instead of falling back to plain HTTP on a
        // reachable address.
        if (!tls) return nullptr;
    }
    auto console = std::make_unique<WebConsole>(SourcesOf(setup));
    // Noted now, because the move into Start empties tls before the log line needs it.
    const bool https = tls != nullptr;
    try {
        // The range checks above keep the cast exact; 65536 would otherwise become port 0.
        console->Start(web.Bind, static_cast<uint16_t>(web.PortNo), std::move(tls));
    } catch (const std::exception& e) {
        WriteLog("网页控制台无法在 " + web.Bind + ":" + std::to_string(web.PortNo) + " 监听（" + e.what() +
                 "）, 网页控制台未启动");
        return nullptr;
    }
    WriteLog("网页控制台在 " + std::string(https ? "https://" : "http://") + web.Bind + ":" +
             std::to_string(console->Port()) + " 启动");
    if (setup.sysOption.UsesInitialPassword())
        WriteLog(
            "管理员密码仍是安装时的初始密码，网页控制台不接受它：请用 vorpade-passwd 设置新的管理员密码");
    return console;
}
