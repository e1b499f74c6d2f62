// Fuzz target: one member-card request through TMemberMessageHandler with a test provider
// whose card texts hold markup characters. The handler must never throw, write at most one
// reply, and every reply must be well-formed XML followed by one NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "member/BaseMemberUnit.h"
#include "member/MemberMessageHandlerUnit.h"
#include "platform/AnsiCodec.h"
#include "platform/FifoLock.h"
#include "platform/TcpServer.h"
#include "shell/LogFileUnit.h"
#include "tests/support/CollectingConnection.h"

namespace {

class TestMember : public TBaseMember {
public:
    bool WriteCard(const std::string& cardNo, const std::string&, const std::string&, const std::string&,
                   int32_t channel) override {
        // Fails on an empty number or channel 0, so a request can reach both the 200 and the 500
        // reply.
        return !cardNo.empty() && channel != 0;
    }
    bool ReadCard(bool readFlag, std::string& cardNo, std::string& password, std::string& expireDate,
                  std::string& guestName, std::string& score, int32_t channel) override {
        // The one failing read: flag not 1 together with channel 11.
        if (!readFlag && channel == kAllianceChannel) return false;
        // Markup and a multi-byte character test that CleanCardNo reduces this to "1234AB"; the
        // password and guest name below reach the reply with their markup, so they test the
        // escaping.
        cardNo = "12-34 AB<&>卡";
        password = "p<w>&d";
        expireDate = "2030-01-01";
        guestName = "张三 & <李四>";
        score = channel == kHotelMemberChannel ? "100" : "";
        return true;
    }
};

using testsupport::CollectingConnection;

struct Fixture {
    // The log is declared before its installation, so it is built first and destroyed last.
    Fixture() : log("/dev/null"), logInstallation(log) {}
    TLogFile log;
    LogFileInstallation logInstallation;
    TestMember provider;
    platform::FifoLock lock;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    // Malformed UTF-8 decodes to the empty text, so the handler sees either well-formed text or
    // none.
    const std::string text =
        platform::DecodeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
    CollectingConnection connection;
    TMemberMessageHandler handler(nullptr, &fixture.provider, fixture.lock);
    handler.HandleMessage(connection, text);  // must not throw
    if (connection.writes.size() > 1) std::abort();
    if (connection.writes.size() == 1) {
        const std::string& reply = connection.writes[0];
        // The first NUL must also be the last byte: this rules out a missing terminator and one
        // inside the text.
        if (reply.empty() || reply.back() != '\0' || reply.find('\0') != reply.size() - 1) std::abort();
        pugi::xml_document document;
        // The terminating NUL is not part of the XML, hence the length less one.
        if (!document.load_buffer(reply.data(), reply.size() - 1)) std::abort();
        if (std::string_view(document.first_child().name()) != "DoorResponse") std::abort();
    }
    return 0;
}
