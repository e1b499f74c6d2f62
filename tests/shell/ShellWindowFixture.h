#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "guisupport/Application.h"
#include "guisupport/MessageBox.h"
#include "shell/LogFileUnit.h"
#include "shell/SharedObjects.h"
#include "shell/SysOptionUnit.h"
#include "tests/support/SharedObjectsScope.h"
#include "tests/support/TestSupport.h"

// Shared objects as start-up leaves them, in a temporary home: door-lock kind, no driver, a
// legacy plain administrator password "Secret" and a free listener port.
class ShellWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<TLogFile>(home_.file("test.LOG"));
        LogFile = log_.get();
        options_.Password = "Secret";
        options_.DoorlockPortNo = testsupport::FreePort();
        SysOption = &options_;
        Application::setTitle(QStringLiteral("澄岚Orvix门锁接口"));
    }

    testsupport::SharedObjectsScope shared_;
    testsupport::TempDir home_;
    std::unique_ptr<TLogFile> log_;
    TSysOption options_{home_.file("Option.ini")};
};
