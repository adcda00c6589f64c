/*
 * Builds the text of the core's exceptions and turns caught exceptions or errno into words for
 * people. Each constructor passes its class name down to Exception, where compose() makes the full
 * text for what() and the bare message is kept beside it. current_exception_user_text() later
 * draws on that bare message, or on the reason and path of a failed file operation, so source
 * positions stay out of what a user reads.
 */
#include "Core/util/common/exception.h"

#include <cerrno>
#include <cstring>
#include <locale>
#include <new>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/exception.hpp>
#include <cuda_runtime.h>

namespace nbx {

namespace {

std::string compose(const char* class_name, const char* file, int line, const char* msg,
                    size_t msg_len) {
    std::ostringstream s;
    s.imbue(std::locale::classic());  // no digit grouping from a host's global locale
    s << class_name << " in " << file << ":" << line << ": ";
    // Written by length, so a null byte inside a std::string message does not cut the text short
    // here.
    s.write(msg, static_cast<std::streamsize>(msg_len));
    return s.str();
}

}  // namespace

Exception::Exception(const std::string& message, const char* file, int line,
                     const char* class_name)
    : text_(compose(class_name, file, line, message.data(), message.size())), message_(message) {}

// The message must not be null: both strlen and the string copy read it.
Exception::Exception(const char* message, const char* file, int line, const char* class_name)
    : text_(compose(class_name, file, line, message, std::strlen(message))), message_(message) {}

// message_ stays empty, which current_exception_user_text() shows as "an internal error".
Exception::Exception(const char* file, int line, const char* class_name)
    : text_(compose(class_name, file, line, "", 0)) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return text_.c_str(); }

IOException::IOException(const std::string& message, const char* file, int line)
    : Exception(message, file, line, "IOException") {}

IOException::IOException(const char* message, const char* file, int line)
    : Exception(message, file, line, "IOException") {}

// The full text names the class as IOException, since that constructor supplies the name. Reason
// "No space left on device" and path "/tmp/a" give the message "Error: No space left on device
// Filename: /tmp/a".
FileOperationException::FileOperationException(Operation operation, const std::string& reason,
                                               const std::string& path, const char* file, int line, int error)
    : IOException("Error: " + reason + " Filename: " + path, file, line),
      operation_(operation),
      reason_(reason),
      path_(path),
      error_(error) {}

bool FileOperationException::no_room_error(int error) noexcept {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

void rethrow_as_own(const std::exception_ptr& stored) {
    try {
        std::rethrow_exception(stored);
    } catch (const FileOperationException& e) {
        // Naming the type makes a new object; a bare throw would pass on the shared one.
        // Exceptions of other types match no handler here and leave as the stored object.
        throw FileOperationException(e);
    }
}

EndOfFileException::EndOfFileException(const std::string& message, const char* file, int line)
    : Exception(message, file, line, "EndOfFileException") {}

CUDAException::CUDAException(int error_code, const char* file, int line)
    : Exception(cudaGetErrorString(static_cast<cudaError_t>(error_code)), file, line,
                "CUDAException"),
      error_code_(error_code) {}

LaunchConfigException::LaunchConfigException(const char* file, int line)
    : CUDAException(cudaErrorLaunchFailure, file, line) {}

FieldDimensionMismatchException::FieldDimensionMismatchException(const char* file, int line)
    : Exception(file, line, "FieldDimensionMismatchException") {}

AbortException::AbortException(const char* file, int line)
    : Exception(file, line, "AbortException") {}

AbortException::AbortException(const std::string& message, const char* file, int line)
    : Exception(message, file, line, "AbortException") {}

std::string current_exception_user_text() noexcept {
    try {
        try {
            // Raises the exception being handled again so the handlers below can sort it by type.
            // With none being handled, this ends the program through std::terminate. Derived types
            // must stay ahead of their bases, or the wider handler would take them first.
            throw;
        } catch (const FileOperationException& e) {
            return e.reason() + ": \"" + e.path() + "\"";
        } catch (const Exception& e) {
            return e.message().empty() ? "an internal error" : e.message();
        } catch (const std::bad_alloc&) {
            return "not enough memory";
        } catch (const boost::filesystem::filesystem_error& e) {
            const std::string path = e.path1().string();
            return e.code().message() + (path.empty() ? "" : ": \"" + path + "\"");
        } catch (const std::logic_error&) {
            return "an internal error";
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "an unknown error";
        }
    } catch (...) {
        // No text could be made (out of memory).
        return std::string();
    }
}

std::string last_error_text() {
    const int code = errno;  // read first, before anything can change it
    std::string text;
    // An unknown code has no name, and this test leaves text empty for it; strerror_r alone would
    // still return a generic "Unknown error" text.
    if (strerrorname_np(code) != nullptr) {
        char buf[512];
        // GNU strerror_r returns a pointer that may or may not be buf.
        const char* msg = strerror_r(code, buf, sizeof buf);
        if (msg) text = msg;
    }
    // The code is printed as unsigned, so -1 would read "GetLastError 4294967295".
    if (text.empty()) text = "GetLastError " + std::to_string(static_cast<unsigned>(code));
    boost::algorithm::trim(text);
    return text;
}

}  // namespace nbx
