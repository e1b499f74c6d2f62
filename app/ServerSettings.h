#pragma once

#include <memory>
#include <string>

#include "api/ApiOptions.h"
#include "encoder/EncoderPool.h"
#include "fias/FiasOptions.h"
#include "shell/TlsOptions.h"
#include "store/RecordStore.h"
#include "web/WebOptions.h"

// The sections of Option.ini the server's parts start with, read once at start-up (and again on a
// reload request), so each part takes its section from here and no part reads the file on its
// own. The door-lock and system options are live objects the dialogs save and the card counter
// reads at the moment of use; they stay outside this value.
struct ServerSettings {
    explicit ServerSettings(const std::string& optionFile);

    std::shared_ptr<const TlsOptions> tls;
    WebOptions web;
    ApiOptions api;
    // [Database]; a section that cannot be read keeps the defaults and its error.
    StoreSettings store;
    std::string storeError;
    // [Encoders] and [Workstations].
    EncoderSettings encoders;
    FiasOptions fias;
};
