#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>

#include "app/MainFormWiring.h"
#include "guisupport/Application.h"
#include "guisupport/MessageBox.h"
#include "shell/LogFileUnit.h"
#include "shell/SharedObjects.h"
#include "shell/SysOptionUnit.h"
#include "tests/support/ProcessStateScope.h"
#include "tests/support/TestServices.h"
#include "tests/support/TestSupport.h"

// What the windows of the desk program are built with, in a temporary home: system options with a
// legacy plain administrator password "Secret" and a free listener port (not saved), a log file,
// and, for the main window, the program's services of the door-lock kind without an encoder,
// started from the same settings.
class ShellWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<TLogFile>(home_.file("test.LOG"));
        logInstallation_ = std::make_unique<LogFileInstallation>(*log_);
        options_.Password = "Secret";
        options_.DoorlockPortNo = testsupport::FreePort();
        Application::setTitle(QStringLiteral("澄岚Orvix门锁接口"));
    }
    // The main window's wiring on services started from options_ as they stand now.
    MainFormWiring Wiring() {
        services_ = std::make_unique<testsupport::TestServices>(
            "[SysOption]\r\nPassword=" + options_.Password +
            "\r\nDoorlockPortNo=" + std::to_string(options_.DoorlockPortNo) + "\r\n");
        return WireMainForm(**services_);
    }

    testsupport::ProcessStateScope shared_;
    testsupport::TempDir home_;
    std::unique_ptr<TLogFile> log_;
    std::unique_ptr<LogFileInstallation> logInstallation_;
    TSysOption options_{home_.file("Option.ini")};
    std::unique_ptr<testsupport::TestServices> services_;
};
