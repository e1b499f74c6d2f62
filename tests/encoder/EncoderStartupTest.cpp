// vorpade opens the encoder port at start-up and closes it at shutdown.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cardenc/CardEncApi.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::VorpadeProcess;

TEST(EncoderStartup, OpensTheConfiguredPortAndClosesItOnSigterm) {
    VorpadeProcess::Options options;
    options.extraIni = "[DoorLockOptions]\r\nCommPort=COM3\r\n";
    VorpadeProcess server(options);
    EXPECT_NE(server.Log().find("端口打开成功: COM3"), std::string::npos) << server.Log();
    auto state = server.Show(3);
    EXPECT_EQ(state["open"], "1");
    EXPECT_EQ(state["opens"], "1");
    EXPECT_EQ(state["baud"], "9600");
    EXPECT_EQ(state["beeps"], "1");

    // The port is the server's while it runs.
    setenv("CARDENC_SIM_DIR", server.simDir().c_str(), 1);
    EXPECT_LT(OpenPort(3, 9600), 0);

    ASSERT_EQ(server.Stop(), 0);
    // The server closed the port itself: the recorded state says so, not only a dead opener.
    std::string file = testsupport::ReadFile(server.simDir() + "/COM3/state");
    EXPECT_NE(file.find("\nopen=0\n"), std::string::npos) << file;
    int32_t handle = OpenPort(3, 9600);
    EXPECT_GE(handle, 1);
    ClosePort(handle);
    unsetenv("CARDENC_SIM_DIR");
}

TEST(EncoderStartup, DetachedEncoderIsLoggedAndTheServerRunsOn) {
    VorpadeProcess::Options options;
    options.attachEncoder = false;
    VorpadeProcess server(options);
    EXPECT_NE(server.Log().find("端口打开失败: COM1"), std::string::npos) << server.Log();
    EXPECT_EQ(server.Show()["opens"], "0");
    EXPECT_TRUE(server.Request("<Request type=\"ReadCard\"/>").has_value()) << "the listener serves";
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
