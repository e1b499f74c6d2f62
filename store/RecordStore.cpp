#include "store/RecordStore.h"

#include <strings.h>

#include "platform/IniFile.h"
#include "store/PostgresRecordStore.h"
#include "store/SqliteRecordStore.h"

int64_t NextSerialAfter(int64_t current) {
    int64_t rest = current % kLastCardSerial;
    if (rest < 0) rest += kLastCardSerial;
    return rest + 1;
}

bool StoreSettings::IsPostgres() const {
    return strcasecmp(Kind.c_str(), "postgresql") == 0;
}

StoreSettings LoadStoreSettings(const std::string& iniFile) {
    const platform::IniFile ini(iniFile);
    StoreSettings settings;
    settings.Kind = ini.ReadString("Database", "Kind", "sqlite");
    settings.Conninfo = ini.ReadString("Database", "Conninfo", "");
    settings.CardTrail = ini.ReadBool("Database", "CardTrail", false);
    return settings;
}

std::unique_ptr<TRecordStore> OpenRecordStore(const StoreSettings& settings,
                                              const std::string& dataDirectory) {
    if (settings.IsPostgres()) return std::make_unique<PostgresRecordStore>(settings.Conninfo);
    if (strcasecmp(settings.Kind.c_str(), "sqlite") != 0 && !settings.Kind.empty()) {
        throw StoreError("未知的数据库类型: " + settings.Kind);
    }
    return std::make_unique<SqliteRecordStore>(dataDirectory + "Client.db", settings.CardTrail);
}
