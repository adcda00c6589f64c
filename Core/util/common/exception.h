#pragma once
// The core's own error types. Every instance carries one finished text:
//   <class name> " in " <source file> ":" <line> ": " <message>
// composed once in the constructor.

#include <exception>
#include <string>

namespace nbx {

class Exception : public std::exception {
public:
    Exception(const std::string& message, const char* file, int line, const char* class_name);
    Exception(const char* message, const char* file, int line, const char* class_name);
    Exception(const char* file, int line, const char* class_name);
    ~Exception() override;

    const char* what() const noexcept override;
    // The message alone, without the class name and the source line.
    const std::string& message() const noexcept { return message_; }

private:
    std::string text_;
    std::string message_;
};

class IOException : public Exception {
public:
    IOException(const std::string& message, const char* file, int line);
    IOException(const char* message, const char* file, int line);
};

// A file that could not be opened, read or written: the operation, the
// system's reason and the file, each kept as it is, so that a handler can
// tell a user what failed where in its own words. The message is the file
// layer's text "Error: <reason> Filename: <path>", the form the log shows.
class FileOperationException : public IOException {
public:
    enum class Operation { read, write };
    // `error`: the system's error number the reason says, 0 where the
    // failure is no system call's.
    FileOperationException(Operation operation, const std::string& reason, const std::string& path,
                           const char* file, int line, int error = 0);

    Operation operation() const { return operation_; }
    const std::string& reason() const { return reason_; }
    const std::string& path() const { return path_; }
    int error() const { return error_; }
    // The bytes found no room: a full disk, a quota, a file size limit. Room
    // made, the same write goes through.
    bool no_room() const { return no_room_error(error_); }
    // Whether the system's error number `error` is such a want of room.
    static bool no_room_error(int error) noexcept;

private:
    Operation operation_;
    std::string reason_;
    std::string path_;
    int error_;
};

// Throws the failure `stored` holds (not null) as an object of the throwing
// thread's own: a failed file operation is thrown as a copy. A failure kept
// with what failed (a frame's file that could not be made) may be thrown
// again by each thread that meets it, and handled after the thread let go
// of its lock; with one shared object, its last reader and the thread that
// drops it from the frame would meet only in the reference count.
[[noreturn]] void rethrow_as_own(const std::exception_ptr& stored);

// Deliberately not an IOException: handlers for I/O errors do not catch the
// end-of-file condition.
class EndOfFileException : public Exception {
public:
    EndOfFileException(const std::string& message, const char* file, int line);
};

class CUDAException : public Exception {
public:
    CUDAException(int error_code, const char* file, int line);
    int error_code() const { return error_code_; }

    // Set by handle_cuda_failure once it has dealt with this failure (logged
    // it, moved the thread to the CPU), so that handlers further up the same
    // throw do not do it again.
    bool handled() const { return handled_; }
    void mark_handled() const { handled_ = true; }

private:
    int error_code_;
    mutable bool handled_ = false;
};

// No launch shape fits the kernel; reported as a CUDA launch failure (719).
class LaunchConfigException : public CUDAException {
public:
    LaunchConfigException(const char* file, int line);
};

class FieldDimensionMismatchException : public Exception {
public:
    FieldDimensionMismatchException(const char* file, int line);
};

class AbortException : public Exception {
public:
    AbortException(const char* file, int line);
    AbortException(const std::string& message, const char* file, int line);
};

// The exception being handled, in words a user may be shown: the message
// of the core's own errors (never their class name or source line), "not
// enough memory" for a failed allocation, the system's reason and the path
// of a file-system error or of a failed file operation (<reason>: "<path>"),
// "an internal error" for a fault of the program itself (a logic error, or
// one of ours without a message), the text of any other standard error.
// The log keeps the full text (what()). Call only inside a catch block.
std::string current_exception_user_text() noexcept;

// Text of the calling thread's last operating-system error (errno here),
// trimmed; "GetLastError <code>" when the system has no text for the code.
std::string last_error_text();

}  // namespace nbx
