#pragma once

// A real listener running the shell's connection handler with the interface kind set for
// the test and a temporary log file, for the kinds the real program never starts (police,
// member card). Tests that include it link vorpade_core.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/HandlerFactory.h"
#include "platform/TcpServer.h"
#include "shell/ListenerService.h"
#include "shell/LogFileUnit.h"
#include "shell/SharedObjects.h"
#include "tests/support/SharedObjectsScope.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

template <int Kind>
class KindListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<TLogFile>(dir_.file("test.LOG"));
        LogFile = log_.get();
        InterfaceKind = Kind;
        server_.Start(0);
    }
    // Connection threads end before the shared objects are put back.
    void TearDown() override { server_.Stop(); }
    std::optional<std::string> Request(const std::string& text) { return PmsRequest(server_.Port(), text); }
    std::string Log() const { return ReadAnsiFile(log_->FileName); }

    SharedObjectsScope shared_;
    TempDir dir_;
    std::unique_ptr<TLogFile> log_;
    platform::TcpServer server_{[](platform::TcpConnection& c) {
                                    TCPServerExecute(c, InterfaceKind.load(), nullptr, CreateMessageHandler);
                                },
                                MakeListenerPolicy()};
};

}  // namespace testsupport
