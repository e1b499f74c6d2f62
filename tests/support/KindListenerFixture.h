#pragma once

// A real listener running the shell's connection handler with the program's handler of the
// interface kind under test, a provider the test may install and a temporary log file, for the
// kinds the real program never starts (police, member card). Tests that include it link
// vorpade_core.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "member/MemberMessageHandlerUnit.h"
#include "platform/FifoLock.h"
#include "platform/TcpServer.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "shell/ListenerService.h"
#include "shell/LogFileUnit.h"
#include "shell/SharedObjects.h"
#include "shell/SysOptionUnit.h"
#include "tests/support/ProcessStateScope.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

template <int Kind>
class KindListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<TLogFile>(dir_.file("test.LOG"));
        logInstallation_ = std::make_unique<LogFileInstallation>(*log_);
        server_.Start(0);
    }
    // Connection threads end before the objects they use go.
    void TearDown() override { server_.Stop(); }
    std::optional<std::string> Request(const std::string& text) { return PmsRequest(server_.Port(), text); }
    std::string Log() const { return ReadAnsiFile(log_->FileName); }

    std::unique_ptr<MessageHandler> Handler(IInfoMemo* memo) {
        if constexpr (Kind == kPoliceKind)
            return std::make_unique<TPoliceMessageHandler>(memo, police_, lock_);
        return std::make_unique<TMemberMessageHandler>(memo, member_, lock_);
    }

    ProcessStateScope shared_;
    TempDir dir_;
    std::unique_ptr<TLogFile> log_;
    std::unique_ptr<LogFileInstallation> logInstallation_;
    // The providers the handlers serve through; none unless the test sets one.
    TBasePolice* police_ = nullptr;
    TBaseMember* member_ = nullptr;
    platform::FifoLock lock_;
    TSysOption options_{dir_.file("Option.ini")};
    platform::TcpServer server_{
        [this](platform::TcpConnection& c) {
            TCPServerExecute(
                c, ListenerSetup{Kind, options_, [this](int, IInfoMemo* memo) { return Handler(memo); },
                                 nullptr, nullptr, nullptr});
        },
        MakeListenerPolicy(options_)};
};

}  // namespace testsupport
