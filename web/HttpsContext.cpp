/*
 * Checks the certificate and key in three stages: both settings present, no problems found with
 * the files, then the context itself. The first stage that fails logs its line and gives null.
 */
#include "web/HttpsContext.h"

#include <vector>

#include "platform/Tls.h"
#include "shell/LogFileUnit.h"
#include "shell/TlsOptions.h"

std::shared_ptr<platform::TlsContext> HttpsContext(const std::string& what, const std::string& bindSetting,
                                                   const TlsOptions& tls) {
    const platform::TlsFiles files{tls.Certificate, tls.PrivateKey, ""};
    if (files.certificate.empty() || files.privateKey.empty()) {
        WriteLog(what + "未启动: " + bindSetting +
                 " 不是 127.0.0.1，需要 [Tls] Certificate 和 PrivateKey（只用 HTTPS）");
        return nullptr;
    }
    const std::vector<std::string> problems = platform::TlsFileProblems(files);
    if (!problems.empty()) {
        std::string line = what + "未启动: ";
        // Joins the problems with "; " so that they stay on one log line.
        for (std::size_t i = 0; i < problems.size(); ++i) line += (i > 0 ? "; " : "") + problems[i];
        WriteLog(line);
        return nullptr;
    }
    try {
        // Only TlsError is turned into null; any other exception reaches the caller.
        return platform::TlsContext::Server(files);
    } catch (const platform::TlsError& e) {
        WriteLog(what + "未启动: " + e.what());
        return nullptr;
    }
}
