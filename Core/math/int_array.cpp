/*
 * Manages an int32 buffer whose borrowed flag decides whether replacing or destroying it frees the
 * storage.
 */
#include "Core/math/int_array.h"

#include <algorithm>
#include <cstring>

namespace nbx {

IntArray::~IntArray() {
    if (!borrowed) delete[] data;
}

void IntArray::resize(int64_t n, bool keep) {
    // Borrowed storage is replaced even at equal size, so the result is owned.
    if (n == count && !borrowed) return;
    int32_t* fresh = new int32_t[static_cast<size_t>(n)];
    if (data && keep) std::memcpy(fresh, data, sizeof(int32_t) * static_cast<size_t>(std::min(n, count)));
    if (!borrowed) delete[] data;
    data = fresh;
    count = n;
    borrowed = false;
}

void IntArray::borrow(int32_t* p, int64_t n) {
    // Owned values are discarded, not copied to p.
    if (!borrowed) delete[] data;
    data = p;
    count = n;
    borrowed = true;
}

}  // namespace nbx
