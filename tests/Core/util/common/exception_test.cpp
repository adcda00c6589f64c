/*
 * Pins down what the exception classes say and which handlers catch them. One group of tests
 * compares the full log text, built from class, file, line and message; another compares the
 * shorter text meant for a user, which is derived from the exception being handled. The rest cover
 * the class hierarchy, copies that outlive their source, stored failures rethrown on other
 * threads, and the text for errno values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/filesystem/exception.hpp>

#include "Core/util/common/exception.h"
#include "tests/support/grouping_locale.h"

using namespace nbx;

namespace {

// The length check comes first because s.size() - tail.size() is unsigned and would wrap around
// for a tail longer than s.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(Exception, TextIsClassFileLineMessage) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Each exception here is a temporary that dies once its row is built, so the row keeps a
    // std::string copy of what() and not the pointer. The rows without a message still end in a
    // colon and a space.
    const Case cases[] = {
        {FieldDimensionMismatchException("a/b.cpp", 42).what(),
         "FieldDimensionMismatchException in a/b.cpp:42: "},
        {AbortException("Core/math/multigrid_solver3d.cpp", 281).what(),
         "AbortException in Core/math/multigrid_solver3d.cpp:281: "},
        {IOException("disk gone", "f.cpp", 7).what(), "IOException in f.cpp:7: disk gone"},
        {EndOfFileException(std::string("eof"), "f.cpp", 8).what(),
         "EndOfFileException in f.cpp:8: eof"},
        {Exception("FATAL: releasing unknown field", "Core/util/field_pool.cpp", 101, "Exception")
             .what(),
         "Exception in Core/util/field_pool.cpp:101: FATAL: releasing unknown field"},
        {CUDAException(2, "x.cpp", 1).what(), "CUDAException in x.cpp:1: out of memory"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(Exception, LineNumbersIgnoreTheGlobalLocale) {
    // With digit grouping in the global locale, a stream that followed it would write 1234567 with
    // separators, and the file:line part could no longer be searched for or parsed.
    const test::GlobalGroupingLocale grouping;
    EXPECT_EQ(std::string(IOException("m", "f.cpp", 1234567).what()), "IOException in f.cpp:1234567: m");
}

TEST(Exception, LaunchConfigIsCaughtAsCudaWith719) {
    // The handler names the base class, so this shows that code written for CUDA errors also
    // receives a launch configuration failure, with code 719 and the base class's name in the
    // text.
    try {
        throw LaunchConfigException("k.cpp", 12);
    } catch (const CUDAException& e) {
        EXPECT_EQ(e.error_code(), 719);
        EXPECT_STREQ(e.what(), "CUDAException in k.cpp:12: unspecified launch failure");
        return;
    }
    FAIL() << "not caught as CUDAException";
}

// A failed file operation keeps what a handler tells a user (which
// operation, the system's reason, the file) as fields; its text is the
// file layer's as the log has always shown it, and handlers of I/O errors
// catch it.
TEST(Exception, AFailedFileOperationKeepsItsOperationReasonAndPath) {
    using Operation = FileOperationException::Operation;
    const struct {
        Operation operation;
        const char* reason;
        const char* path;
    } cases[] = {
        {Operation::write, "Permission denied", "/p/Cache 001/ab_nbx_sim_cache_0000000013.bcf"},
        {Operation::read, "a named pipe, not a file.", "/p/c/f.bcf"},
    };
    for (const auto& c : cases) {
        try {
            throw FileOperationException(c.operation, c.reason, c.path, "Core/io/cache_file.cpp", 188);
        } catch (const IOException& caught) {
            // The handler catches by reference, which keeps the dynamic type; a handler catching
            // IOException by value would lose the operation, reason and path.
            const auto* e = dynamic_cast<const FileOperationException*>(&caught);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->operation(), c.operation);
            EXPECT_EQ(e->reason(), c.reason);
            EXPECT_EQ(e->path(), c.path);
            EXPECT_EQ(e->message(), std::string("Error: ") + c.reason + " Filename: " + c.path);
            // The log text names IOException, not the derived class. For the first row it reads
            // "IOException in Core/io/cache_file.cpp:188: Error: Permission denied Filename: " and
            // then the path.
            EXPECT_EQ(std::string(e->what()), "IOException in Core/io/cache_file.cpp:188: " + e->message());
            // The user's text is put together from the fields: the reason, then the path in
            // quotes, without the "Error:" and "Filename:" labels of message().
            EXPECT_EQ(current_exception_user_text(), std::string(c.reason) + ": \"" + c.path + "\"");
        }
    }
}

// A stored failure thrown again by two threads: each handles an object of
// its own with the same fields, so neither reads what the other (or the
// frame that kept the failure) may free. Other failures pass as they are.
TEST(Exception, AStoredFileFailureIsThrownAsACopyOfTheThreadsOwn) {
    const std::exception_ptr stored = std::make_exception_ptr(FileOperationException(
        FileOperationException::Operation::write, "Is a directory", "/p/c/f.bcf", "Core/io/cache_file.cpp", 90));
    const void* original = nullptr;
    try {
        std::rethrow_exception(stored);
    } catch (const std::exception& e) {
        // Just the address is kept, to compare with later. stored holds the failure alive for the
        // whole test, so a copy cannot end up at a reused address and look like the original.
        original = &e;
    }
    for (int i = 0; i < 2; ++i) {
        try {
            rethrow_as_own(stored);
        } catch (const FileOperationException& e) {
            EXPECT_NE(static_cast<const void*>(&e), original);
            EXPECT_EQ(e.reason(), "Is a directory");
            EXPECT_EQ(e.path(), "/p/c/f.bcf");
            EXPECT_STREQ(e.what(), "IOException in Core/io/cache_file.cpp:90: Error: Is a directory Filename: /p/c/f.bcf");
        }
    }
    // A type that is not a file failure has to come through with its own type, so that handlers
    // for memory exhaustion still match.
    EXPECT_THROW(rethrow_as_own(std::make_exception_ptr(std::bad_alloc())), std::bad_alloc);
}

TEST(Exception, EndOfFileIsNotAnIOException) {
    bool caught_as_io = false;
    try {
        try {
            // The inner handler would catch any IOException. The end of file passes it and reaches
            // the outer one, so code that treats I/O errors as failures must handle the end of a
            // file separately.
            throw EndOfFileException("x", "f", 1);
        } catch (const IOException&) {
            caught_as_io = true;
        }
    } catch (const EndOfFileException&) {
    }
    EXPECT_FALSE(caught_as_io);
}

TEST(Exception, CopySurvivesSource) {
    CUDAException* original = new CUDAException(2, "f.cpp", 3);
    const CUDAException copy(*original);
    // The text is taken while the original still exists. After the delete, copy.what() has to read
    // storage of its own or storage it shares in ownership.
    const std::string text = original->what();
    delete original;
    EXPECT_EQ(copy.what(), text);
    EXPECT_EQ(copy.error_code(), 2);
}

TEST(Exception, LastErrorText) {
    errno = ENOENT;
    EXPECT_EQ(last_error_text(), "No such file or directory");
    // The system has no message for this number, so the result falls back to the number itself.
    // errno is set right before each call because other library calls may change it.
    errno = 987654;
    EXPECT_EQ(last_error_text(), "GetLastError 987654");
}

TEST(Exception, WhatAUserIsToldNamesNoClassOrSourceLine) {
    struct Case {
        std::function<void()> raise;
        std::string told;
    };
    // The user's text depends on the type: a message of ours or of a runtime_error is passed on, a
    // logic error becomes "an internal error", and a non-exception such as 42 becomes "an unknown
    // error". The Boost row keeps the system's reason and the path but drops the name of the
    // function that failed.
    const Case cases[] = {
        {[] { throw IOException("disk gone", "f.cpp", 7); }, "disk gone"},
        {[] { throw CUDAException(2, "x.cpp", 1); }, "out of memory"},
        // Ours without a message, and the standard library's logic errors,
        // are faults of the program.
        {[] { throw FieldDimensionMismatchException("Core/math/field.h", 744); }, "an internal error"},
        {[] { throw std::out_of_range("vector::_M_range_check: __n (which is 5)"); }, "an internal error"},
        {[] { throw std::bad_alloc(); }, "not enough memory"},
        {[] {
             throw boost::filesystem::filesystem_error(
                 "boost::filesystem::create_directories", boost::filesystem::path("/a/b"),
                 boost::system::error_code(ENOTDIR, boost::system::system_category()));
         },
         "Not a directory: \"/a/b\""},
        {[] { throw std::runtime_error("the disk is full"); }, "the disk is full"},
        {[] { throw 42; }, "an unknown error"},
    };
    for (const Case& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (...) {
            // The function takes no argument and looks at the exception in flight, so it has to be
            // called inside a handler.
            EXPECT_EQ(current_exception_user_text(), c.told);
        }
    }
    EXPECT_EQ(IOException("disk gone", "f.cpp", 7).message(), "disk gone");
}

TEST(Exception, SourceFileNamesAreRelativeToTheSourceRoot) {
    // The build strips the source root from __FILE__.
    EXPECT_TRUE(ends_with(__FILE__, "tests/Core/util/common/exception_test.cpp"));
    // rfind with position 0 can match only at the start, so this is a prefix test: no directory
    // may precede "tests/".
    EXPECT_EQ(std::string(__FILE__).rfind("tests/", 0), 0u);
}
