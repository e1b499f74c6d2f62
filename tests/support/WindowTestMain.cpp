// gtest main for window tests: one Application (offscreen), message boxes recorded.
#include <gtest/gtest.h>

#include <cstdlib>

#include "guisupport/Application.h"
#include "guisupport/MessageBox.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    Application app(argc, argv);
    MessageBox::setTestMode(true);
    return RUN_ALL_TESTS();
}
