// Fuzz target: one door-lock request through TDoorlockMessageHandler, with a fake driver
// and an in-memory record store (both switches of the store on). The handler must never
// throw, write at most one reply, and every reply must be a whole DoorResponse + NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/EncoderPool.h"
#include "platform/AnsiCodec.h"
#include "platform/CardSerial.h"
#include "platform/TcpServer.h"
#include "shell/LogFileUnit.h"
#include "shell/SysOptionUnit.h"
#include "tests/support/CollectingConnection.h"

namespace {

// Numbers cards itself and fails every third operation, so both outcomes are reached.
class FakeDoorlock : public TBaseDoorlock {
public:
    bool WriteGuestCard(const std::string&, const std::string&, const std::string&, const std::string& roomNo,
                        const std::string&, platform::DateTime, platform::DateTime, platform::DateTime,
                        platform::DateTime, bool, int64_t& cardNo) override {
        cardNo = platform::NextSerialAfter(++counter_);
        return roomNo.size() <= 6 && counter_ % 3 != 0;
    }
    bool ReadCardNo(int64_t& cardNo) override {
        cardNo = (++counter_ % 3 == 0) ? 0 : 16777215;
        return cardNo != 0;
    }
    bool EraseGuestCard() override { return ++counter_ % 3 != 0; }

private:
    int64_t counter_ = 0;
};

using testsupport::CollectingConnection;

struct Fixture {
    Fixture() : log("/dev/null"), logInstallation(log), options("/dev/null") {
        options.UseNativeDoorlockDb = true;
        options.SaveDoorlockRecord = true;
        options.DelayMinutes = 30;
        options.DelayMinutes2 = -15;
        encoders.Add("1", "COM1", std::make_unique<FakeDoorlock>());
        Reopen();
    }
    // A fresh in-memory store now and then keeps memory bounded over a long run.
    void Reopen() {
        store = std::make_unique<TDoorlockRecordManager>();
        store->Open(":memory:");
    }
    TLogFile log;
    LogFileInstallation logInstallation;
    TSysOption options;
    EncoderPool encoders;
    std::unique_ptr<TDoorlockRecordManager> store;
    int runs = 0;
};

bool WholeReply(const std::string& reply) {
    static const std::string head = "<DoorResponse><RequestID></RequestID><ResultCode>";
    static const std::string tail = "</CardNo></DoorResponse>";
    return reply.size() > head.size() + tail.size() && reply.back() == '\0' &&
           reply.compare(0, head.size(), head) == 0 &&
           reply.compare(reply.size() - 1 - tail.size(), tail.size(), tail) == 0 &&
           reply.find('\0') == reply.size() - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (++fixture.runs % 5000 == 0) fixture.Reopen();
    const std::string text =
        platform::DecodeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
    CollectingConnection connection;
    TDoorlockMessageHandler handler(nullptr,
                                    DoorlockServices{fixture.options, *fixture.store, fixture.encoders});
    handler.HandleMessage(connection, text);  // must not throw
    if (connection.writes.size() > 1) std::abort();
    if (connection.writes.size() == 1 && !WholeReply(connection.writes[0])) std::abort();
    return 0;
}
