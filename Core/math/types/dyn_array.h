#pragma once
// An owned-or-borrowed array of plain elements {data, count, borrowed}: the
// growable arrays of meshes, event lists and motion records. Borrowed
// storage belongs to someone else and is never freed here.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace nbx {

template <class T>
struct DynArray {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");

    T* data = nullptr;
    int64_t count = 0;
    bool borrowed = false;

    DynArray() = default;
    DynArray(const DynArray&) = delete;
    DynArray& operator=(const DynArray&) = delete;
    DynArray(DynArray&& o) noexcept { swap(o); }
    DynArray& operator=(DynArray&& o) noexcept {
        if (this != &o) {
            DynArray tmp(std::move(o));
            swap(tmp);
        }
        return *this;
    }
    ~DynArray() { free(); }

    T& operator[](int64_t i) { return data[i]; }
    const T& operator[](int64_t i) const { return data[i]; }
    T* begin() { return data; }
    T* end() { return data + count; }
    const T* begin() const { return data; }
    const T* end() const { return data + count; }

    // A fresh block of n elements; with keep the first min(old, n) elements
    // are copied over, the rest is uninitialised. A borrowed array always
    // gets a block of its own, even at the same length. std::bad_alloc
    // leaves the array as it was.
    void resize(int64_t n, bool keep = true) {
        if (n < 0) n = 0;
        if (n == count && !borrowed) return;
        T* fresh = n > 0 ? new T[static_cast<size_t>(n)] : nullptr;
        if (data && fresh && keep)
            std::memcpy(static_cast<void*>(fresh), data,
                        sizeof(T) * static_cast<size_t>(std::min(n, count)));
        free();
        data = fresh;
        count = n;
        borrowed = false;
    }

    // Grows to at least n elements, keeping the contents: to the larger of n
    // and twice the current length, so repeated growth costs amortised
    // constant time per element.
    void grow_to(int64_t n) {
        if (n <= count && !borrowed) return;
        resize(std::max(n, 2 * count), true);
    }

    // Points at foreign storage without taking ownership.
    void borrow(T* p, int64_t n) {
        free();
        data = p;
        count = n;
        borrowed = true;
    }

    // Frees the block unless borrowed; the array is empty afterwards.
    void free() {
        if (!borrowed) delete[] data;
        data = nullptr;
        count = 0;
        borrowed = false;
    }

    void swap(DynArray& o) noexcept {
        std::swap(data, o.data);
        std::swap(count, o.count);
        std::swap(borrowed, o.borrowed);
    }
};

}  // namespace nbx
