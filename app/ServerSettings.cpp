#include "app/ServerSettings.h"

#include <exception>

namespace {

std::shared_ptr<const TlsOptions> LoadTls(const std::string& optionFile) {
    auto tls = std::make_shared<TlsOptions>(optionFile);
    tls->Load();
    return tls;
}

}  // namespace

ServerSettings::ServerSettings(const std::string& optionFile)
    : tls(LoadTls(optionFile)), web(optionFile), api(optionFile), fias(optionFile) {
    web.Load();
    api.Load();
    fias.Load();
    try {
        store = LoadStoreSettings(optionFile);
    } catch (const std::exception& e) {
        storeError = e.what();
    }
    // Certificate names mean something only where clients prove one: a TLS port with ClientCA.
    encoders = LoadEncoderSettings(optionFile, tls->ListenerWanted() && !tls->ClientCA.empty());
}
