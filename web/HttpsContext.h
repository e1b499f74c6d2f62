#pragma once

#include <memory>
#include <string>

class TlsOptions;
namespace platform {
class TlsContext;
}

// An HTTP server bound off this machine's loopback carries secrets over the network: HTTPS or
// nothing. Gives the server context of [Tls]'s certificate and key, or null after logging one
// line why `what` ("网页控制台", "发卡接口") stays off; `bindSetting` is the setting that bound it
// ("[Web] Bind=0.0.0.0").
std::shared_ptr<platform::TlsContext> HttpsContext(const std::string& what, const std::string& bindSetting,
                                                   const TlsOptions& tls);
