#pragma once
// The exception every failed Direct3D call raises: the result code and its
// text. Each exception keeps its own text, so exceptions thrown on two
// threads at once never overwrite each other's message.

#include <cstdint>
#include <exception>
#include <string>

#include "nbxd3d/d3d12.h"

namespace d3d {

class com_exception : public std::exception {
public:
    explicit com_exception(HRESULT result);
    const char* what() const noexcept override { return text_.c_str(); }
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
    std::string text_;
};

// The system's text for a result code, or "Failure with HRESULT of
// XXXXXXXX" (eight upper-case hexadecimal digits) when it has none.
std::string result_text(HRESULT result);

inline void throw_if_failed(HRESULT result) {
    if (FAILED(result)) throw com_exception(result);
}

}  // namespace d3d
