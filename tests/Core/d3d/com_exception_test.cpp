#include "Core/d3d/com_exception.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

namespace {

TEST(ComException, TextOfACodeWithoutSystemMessage) {
    EXPECT_STREQ(d3d::com_exception(static_cast<HRESULT>(0x8BADF00D)).what(), "Failure with HRESULT of 8BADF00D");
    EXPECT_STREQ(d3d::com_exception(static_cast<HRESULT>(0x0000002A)).what(), "Failure with HRESULT of 0000002A");
    // A copy keeps the text and the code.
    const d3d::com_exception a(static_cast<HRESULT>(0x80AB0001));
    const d3d::com_exception b = a;
    EXPECT_STREQ(b.what(), a.what());
    EXPECT_EQ(b.result(), a.result());
}

// Two threads each hold their exception while the other makes and reads its
// own: with one text buffer for all exceptions the first text would now
// read the second's.
TEST(ComException, TwoThreadsKeepTheirOwnTexts) {
    std::latch both_made(2), both_read(2);
    std::string seen[2];
    auto run = [&](int i, HRESULT code) {
        try {
            throw d3d::com_exception(code);
        } catch (const std::exception& e) {
            const char* text = e.what();
            both_made.arrive_and_wait();
            seen[i] = text;  // read after the other thread made and read its text
            both_read.arrive_and_wait();
            seen[i] += std::string("|") + e.what();
        }
    };
    std::thread a(run, 0, static_cast<HRESULT>(0x8BADF00D));
    std::thread b(run, 1, static_cast<HRESULT>(0xDEADBEEF));
    a.join();
    b.join();
    EXPECT_EQ(seen[0], "Failure with HRESULT of 8BADF00D|Failure with HRESULT of 8BADF00D");
    EXPECT_EQ(seen[1], "Failure with HRESULT of DEADBEEF|Failure with HRESULT of DEADBEEF");
}

}  // namespace
