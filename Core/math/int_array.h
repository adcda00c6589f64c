#pragma once
// A small owned-or-borrowed array of int32. Borrowed storage belongs to
// someone else and is never freed here.
#include <cstdint>

namespace nbx {

struct IntArray {
    int32_t* data = nullptr;
    int64_t count = 0;
    bool borrowed = false;

    IntArray() = default;
    IntArray(const IntArray&) = delete;
    IntArray& operator=(const IntArray&) = delete;
    ~IntArray();

    // Values beyond those kept are uninitialised; std::bad_alloc leaves the
    // array as it was.
    void resize(int64_t n, bool keep);
    // Points at foreign storage without taking ownership.
    void borrow(int32_t* p, int64_t n);
};

}  // namespace nbx
