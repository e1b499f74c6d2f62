/*
 * Gives each test its own encoder state and a way to drive it from both sides. SetUp points
 * CARDENC_SIM_DIR at the temporary folder before the test body makes its first library call, and
 * Sim hands the same folder to the tool, so each side sees what the other did. Show reads that
 * state back through the tool's own output.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

// A fresh simulated-encoder folder per test, used by the library (through
// CARDENC_SIM_DIR) and by cardenc-sim (through --dir).
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("CARDENC_SIM_DIR", dir.path().c_str(), 1); }
    void TearDown() override { unsetenv("CARDENC_SIM_DIR"); }

    testsupport::CommandResult Sim(const std::vector<std::string>& args) const {
        return testsupport::RunSim(dir.path(), args);
    }
    void SimOk(const std::vector<std::string>& args) const {
        auto result = Sim(args);
        // A failed ASSERT returns from this helper only; the test that called it is marked as
        // failed but runs on.
        ASSERT_EQ(result.exitStatus, 0) << result.output;
    }
    // `show PORT` as ordered key/value pairs.
    std::vector<std::pair<std::string, std::string>> ShowLines(int port = 1) const {
        std::vector<std::pair<std::string, std::string>> lines;
        std::istringstream in(Sim({"show", std::to_string(port)}).output);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            // The split is at the first '=', so "serial=" gives an empty value and lines without
            // '=' are skipped.
            if (eq != std::string::npos) lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
        return lines;
    }
    std::map<std::string, std::string> Show(int port = 1) const {
        auto lines = ShowLines(port);
        // Tests look keys up with [], so a key that was not printed reads as empty, just like one
        // printed without a value.
        return {lines.begin(), lines.end()};
    }

    testsupport::TempDir dir;
};
