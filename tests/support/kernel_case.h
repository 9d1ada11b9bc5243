#pragma once

// A GoogleTest case that starts and stops the board's coprocessor: skipped
// where the processor may be a real board's (kernel::whyNotHere), and run
// from how a board starts and back to it (kernel::reset).
#include <gtest/gtest.h>

#include <string>

#include "kernel_files.h"

namespace kernel {

class Case : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string notHere = whyNotHere();
        if (!notHere.empty())
            GTEST_SKIP() << notHere;
        const std::string unmet = whyNotThisCase();
        if (!unmet.empty())
            GTEST_SKIP() << unmet;
        ASSERT_TRUE(reset()) << "state " << state();
    }

    void TearDown() override
    {
        if (!IsSkipped()) {
            EXPECT_TRUE(reset()) << "state " << state();
        }
    }

    // What else the case needs and lacks here, or "": asked before the
    // processor is touched.
    virtual std::string whyNotThisCase() const { return ""; }
};

}  // namespace kernel
