// Device memory, arrays, copies and memsets.
//
// Device memory is host memory registered by address, so every copy and
// memset checks that the device side lies inside one live allocation of the
// right device. Fresh memory is filled with 0xFF bytes (NaN as floats): code
// that reads memory it never wrote sees it in tests.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "state.h"

using namespace cudaemu::detail;

namespace {

// std::aligned_alloc takes a size that is a multiple of the alignment, which is why allocate
// rounds sizes up to this step.
constexpr size_t kAlignment = 512;  // the devices' texture alignment
constexpr unsigned char kFreshByte = 0xFF;

// True means overflow, and *out then holds the wrapped product, so callers test the result before
// they use the value.
bool mul_overflows(size_t a, size_t b, size_t* out) { return __builtin_mul_overflow(a, b, out); }

// Reserves `bytes` on `device` and makes the host block; mutex held.
cudaError_t allocate(State& s, int device, size_t bytes, void** out) {
    Device& dev = s.devices[device];
    // The fault check comes first, so every attempt moves the countdown on, even one too large for
    // the device. Subtracting cannot wrap because this test keeps used at or below spec.memory;
    // adding bytes to used could.
    if (allocation_fault_fires(s) || bytes > dev.spec.memory - dev.used) return cudaErrorMemoryAllocation;
    // Rounds up to whole blocks of 512: 1000 bytes become 1511 / 512 * 512 = 1024, while 512 stay
    // 512.
    const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    // Within 511 of the largest size_t the sum above wraps to a small number, and a tiny block
    // would pass for a huge one.
    if (rounded < bytes) return cudaErrorMemoryAllocation;
    void* p = std::aligned_alloc(kAlignment, rounded);
    if (!p) return cudaErrorMemoryAllocation;
    std::memset(p, kFreshByte, rounded);
    // The books count the bytes asked for, not the rounded size, so release must be given the same
    // number or used and live_bytes drift.
    dev.used += bytes;
    s.live_bytes += bytes;
    *out = p;
    return cudaSuccess;
}

// Undoes allocate; mutex held. It touches only the block and the counters, so the caller takes the
// entry out of s.allocations or s.arrays itself.
void release(State& s, int device, size_t bytes, void* p) {
    std::free(p);
    if (device < static_cast<int>(s.devices.size())) s.devices[device].used -= bytes;
    s.live_bytes -= bytes;
}

// Takes the mutex itself and returns the error unrecorded; the public calls pass it to fail.
cudaError_t malloc_linear(int device, size_t bytes, void** out) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (cudaError_t e = allocate(s, device, bytes, out)) return e;
    // The map is keyed by start address, which find_allocation needs for its search. The size
    // stored is the one asked for, so the rounding tail counts as out of bounds.
    s.allocations.emplace(reinterpret_cast<uintptr_t>(*out), Allocation{bytes, device});
    return cudaSuccess;
}

// Channel layouts an array can have: 1, 2 or 4 equal components of 8, 16 or
// 32 bits (float: 32 only).
bool valid_channels(const cudaChannelFormatDesc& d, size_t* element_size) {
    // x sets the width that the other used components are compared with, so it must be present.
    if (d.x <= 0) return false;
    const int comps[] = {d.x, d.y, d.z, d.w};
    // n is the number of leading non-zero components. {8, 8, 0, 0} gives 2; {8, 0, 8, 0} gives 1
    // and then fails in the loop below, because a component follows the gap.
    int n = 1;
    while (n < 4 && comps[n] != 0) ++n;
    for (int i = 1; i < 4; ++i)
        if ((i < n && comps[i] != d.x) || (i >= n && comps[i] != 0)) return false;
    if (n == 3) return false;
    switch (d.f) {
        case cudaChannelFormatKindFloat:
            if (d.x != 32) return false;
            break;
        case cudaChannelFormatKindSigned:
        case cudaChannelFormatKindUnsigned:
            if (d.x != 8 && d.x != 16 && d.x != 32) return false;
            break;
        default:
            return false;
    }
    *element_size = static_cast<size_t>(n * d.x / 8);
    // The size is in bytes: four components of 8 bits give 4 * 8 / 8 = 4. On a false return
    // *element_size is left as it was.
    return true;
}

// One side of a 3-D copy, resolved to bytes.
struct Side {
    unsigned char* base = nullptr;
    size_t pitch = 0, slice = 0;   // bytes
    size_t x = 0, y = 0, z = 0;    // position, x in bytes
    int device = -1;               // -1: host memory
};

// The bytes [first, end) from the side's base that a copy of `ext` starting
// at `pos` spans (x in bytes, rows `width` bytes wide). Extents and positions
// come from callers, so every step is checked: a sum that wrapped past 2^64
// would pass the bounds test of the allocation and the rows would be written
// far outside it. False when anything does not fit.
bool copy_span(const Side& side, const cudaPos& pos, const cudaExtent& ext, size_t width,
               size_t* first, size_t* end) {
    // Offset of the first copied byte in row y of slice z: z * slice + y * pitch + pos.x. It is
    // used for both the first and the last row.
    auto row_offset = [&](size_t z, size_t y, size_t* out) {
        size_t a = 0, b = 0;
        return !mul_overflows(z, side.slice, &a) && !mul_overflows(y, side.pitch, &b) &&
               !__builtin_add_overflow(a, b, out) && !__builtin_add_overflow(*out, pos.x, out);
    };
    // The last row lies at pos + ext - 1, so height and depth must not be 0 here; callers return
    // early for empty extents. With pitch 256, slice 1024, pos (16, 1, 0), two rows, two slices
    // and width 100, first is 256 + 16 = 272, the last row starts at 1024 + 512 + 16 = 1552, and
    // end is 1652.
    size_t last_z = 0, last_y = 0, last_row = 0;
    return row_offset(pos.z, pos.y, first) &&
           !__builtin_add_overflow(pos.z, ext.depth - 1, &last_z) &&
           !__builtin_add_overflow(pos.y, ext.height - 1, &last_y) &&
           row_offset(last_z, last_y, &last_row) &&
           !__builtin_add_overflow(last_row, width, end) &&
           reinterpret_cast<uintptr_t>(side.base) <= UINTPTR_MAX - *end;
}

// One side as the caller gave it. Either array or ptr.ptr is set, never both; copy3d checks that
// before it calls resolve.
struct CopyRequest {
    cudaArray_t array;
    cudaPos pos;
    cudaPitchedPtr ptr;
    bool device;     // the side is device memory
    int peer_device; // device the memory must belong to, or -1 for any
};

// Resolves one side; mutex held. `element` is the element size when an array
// takes part (extent.width in elements), else 1.
cudaError_t resolve(State& s, const CopyRequest& r, const cudaExtent& ext, size_t element,
                    size_t width_bytes, Side* out) {
    if (r.array) {
        // The handle is looked up before it is dereferenced, since a freed or made-up one may
        // point anywhere.
        if (!s.arrays.count(r.array)) return cudaErrorInvalidResourceHandle;
        if (!r.device) return cudaErrorInvalidMemcpyDirection;
        const cudaArray& a = *r.array;
        // Each axis tests the position first and then the room left, so nothing can wrap. In an
        // array 64 wide, position 60 leaves room for 4 elements; 5 are refused.
        if (r.pos.x > a.width || ext.width > a.width - r.pos.x || r.pos.y > a.height ||
            ext.height > a.height - r.pos.y || r.pos.z > a.depth || ext.depth > a.depth - r.pos.z)
            return cudaErrorInvalidValue;
        if (r.peer_device >= 0 && a.device != r.peer_device) return cudaErrorInvalidValue;
        out->base = a.data;
        // Arrays are packed without row padding: 64 elements of 4 bytes give a pitch of 256.
        out->pitch = a.width * element;
        out->slice = out->pitch * a.height;
        // Array positions count elements and become bytes here; pointer positions are bytes
        // already and are taken over unchanged below.
        out->x = r.pos.x * element;
        out->device = a.device;
    } else {
        // A row has to end within its pitch, or it would run on into the next row.
        if (r.pos.x > r.ptr.pitch || width_bytes > r.ptr.pitch - r.pos.x) return cudaErrorInvalidPitchValue;
        // Slices are ysize rows apart, so with several slices extra rows would land in the next
        // one. For a single slice ysize only sets the distance to pos.z.
        if (ext.depth > 1 && (r.pos.y > r.ptr.ysize || ext.height > r.ptr.ysize - r.pos.y))
            return cudaErrorInvalidValue;
        out->base = static_cast<unsigned char*>(r.ptr.ptr);
        out->pitch = r.ptr.pitch;
        out->x = r.pos.x;
        size_t first = 0, end = 0;
        // The multiplication also stores out->slice, which copy_span reads, so it has to come
        // first. Base and pitch must be set by now for the same reason.
        const bool fits = !mul_overflows(r.ptr.pitch, r.ptr.ysize, &out->slice) &&
                          copy_span(*out, r.pos, ext, width_bytes, &first, &end);
        if (!fits) return cudaErrorInvalidValue;
        if (r.device) {
            // Only the bytes from the first row's start to the last row's end must lie in the
            // block; padding after the last row need not. The owning device comes from the
            // allocation found, not from the caller.
            const Allocation* a = find_allocation(s, out->base + first, end - first);
            if (!a) return cudaErrorInvalidValue;
            if (r.peer_device >= 0 && a->device != r.peer_device) return cudaErrorInvalidValue;
            out->device = a->device;
        }
    }
    out->y = r.pos.y;
    out->z = r.pos.z;
    // Checked last, so a bad argument is reported ahead of a broken device. Host sides keep device
    // -1 and skip this.
    if (out->device >= 0 && s.devices[out->device].sticky != cudaSuccess)
        return s.devices[out->device].sticky;
    return cudaSuccess;
}

// Copies row by row and leaves the padding between rows untouched. The offsets are not checked
// here; resolve must have accepted both sides. memmove allows a row's source and destination to
// overlap.
void copy_rows(const Side& src, const Side& dst, const cudaExtent& ext, size_t width_bytes) {
    for (size_t k = 0; k < ext.depth; ++k)
        for (size_t j = 0; j < ext.height; ++j)
            std::memmove(dst.base + (dst.z + k) * dst.slice + (dst.y + j) * dst.pitch + dst.x,
                         src.base + (src.z + k) * src.slice + (src.y + j) * src.pitch + src.x,
                         width_bytes);
}

// Shared by the 3-D copies: checks both sides under the mutex, then moves the rows. It locks for
// itself, so callers let go of the mutex first, and they record the returned error through fail.
cudaError_t copy3d(CopyRequest src, CopyRequest dst, const cudaExtent& ext) {
    State& s = state();
    Side from, to;
    size_t width_bytes = ext.width;
    {
        std::lock_guard lock(s.mutex);
        // An array is never also a pointer; nor is a side neither.
        if ((src.array != nullptr) == (src.ptr.ptr != nullptr) ||
            (dst.array != nullptr) == (dst.ptr.ptr != nullptr))
            return cudaErrorInvalidValue;
        // Without an array the width counts bytes, hence 1. An unknown handle also leaves 1 here,
        // and its size is never read.
        size_t element = 1;
        if (src.array && s.arrays.count(src.array)) element = src.array->element_size;
        if (dst.array && s.arrays.count(dst.array)) {
            // Between two arrays the element sizes must agree, because one width in elements has
            // to mean the same bytes on both sides.
            if (src.array && element != dst.array->element_size) return cudaErrorInvalidValue;
            element = dst.array->element_size;
        }
        if (mul_overflows(ext.width, element, &width_bytes)) return cudaErrorInvalidValue;
        // Has to come before resolve, where copy_span subtracts 1 from height and depth. An empty
        // copy therefore succeeds without its pointers or handles being looked up.
        if (ext.width == 0 || ext.height == 0 || ext.depth == 0) return cudaSuccess;
        if (cudaError_t e = resolve(s, src, ext, element, width_bytes, &from)) return e;
        if (cudaError_t e = resolve(s, dst, ext, element, width_bytes, &to)) return e;
    }
    copy_rows(from, to, ext, width_bytes);
    return cudaSuccess;
}

// A range test, which works because the kinds are consecutive enum values from HostToHost to
// Default.
bool kind_valid(cudaMemcpyKind k) { return k >= cudaMemcpyHostToHost && k <= cudaMemcpyDefault; }

// Whether the source and destination of a copy of this kind are device
// memory; for cudaMemcpyDefault the layer looks the pointers up. Mutex held.
void sides_of(State& s, cudaMemcpyKind kind, const void* src, const void* dst, bool* src_dev,
              bool* dst_dev) {
    switch (kind) {
        case cudaMemcpyHostToDevice: *src_dev = false; *dst_dev = true; break;
        case cudaMemcpyDeviceToHost: *src_dev = true; *dst_dev = false; break;
        case cudaMemcpyDeviceToDevice: *src_dev = *dst_dev = true; break;
        // Looks up one byte, not zero: find_allocation accepts an empty range at the very end of a
        // block, which would make the address after it count as device memory. The full range is
        // checked later.
        case cudaMemcpyDefault:
            *src_dev = src && find_allocation(s, src, 1) != nullptr;
            *dst_dev = dst && find_allocation(s, dst, 1) != nullptr;
            break;
        // Host to host ends up here.
        default: *src_dev = *dst_dev = false; break;
    }
}

}  // namespace

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    int d = 0;
    // enter_device has already recorded its error, so it is returned as it is; errors found from
    // here on go through fail.
    if (cudaError_t e = enter_device(Call::Malloc, &d)) return e;
    if (!devPtr) return fail(cudaErrorInvalidValue);
    *devPtr = nullptr;
    // Size 0 succeeds with a null pointer and no allocation, and cudaFree accepts that null.
    if (size == 0) return cudaSuccess;
    return fail(malloc_linear(d, size, devPtr));
}

cudaError_t cudaMalloc3D(cudaPitchedPtr* pitchedDevPtr, cudaExtent extent) {
    int d = 0;
    if (cudaError_t e = enter_device(Call::Malloc3D, &d)) return e;
    if (!pitchedDevPtr) return fail(cudaErrorInvalidValue);
    // Width is in bytes. A width of 100 gets a pitch of 128, so 10 rows in 2 slices take 20 * 128
    // = 2560 bytes.
    const size_t pitch = cudaemu::pitch_for(extent.width);
    *pitchedDevPtr = make_cudaPitchedPtr(nullptr, pitch, extent.width, extent.height);
    // An empty extent still reports its pitch and sizes, with a null pointer.
    if (extent.width == 0 || extent.height == 0 || extent.depth == 0) return cudaSuccess;
    size_t rows = 0, bytes = 0;
    // A size that does not fit in size_t counts as out of memory, not as a bad argument.
    if (mul_overflows(extent.height, extent.depth, &rows) || mul_overflows(rows, pitch, &bytes))
        return fail(cudaErrorMemoryAllocation);
    void* p = nullptr;
    if (cudaError_t e = malloc_linear(d, bytes, &p)) return fail(e);
    pitchedDevPtr->ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    // Uses enter rather than enter_device, so memory can still be freed when the current device is
    // broken.
    if (cudaError_t e = enter(Call::Free)) return e;
    if (!devPtr) return cudaSuccess;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // An exact match on the start address: a pointer into the middle of a block is refused,
    // although copies accept one.
    auto it = s.allocations.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == s.allocations.end()) return fail(cudaErrorInvalidValue);
    // Copied out because erasing invalidates the iterator, and size and device are needed
    // afterwards.
    const Allocation a = it->second;
    s.allocations.erase(it);
    release(s, a.device, a.size, devPtr);
    // A broken device reports its error; the memory goes all the same.
    if (a.device < static_cast<int>(s.devices.size()) && s.devices[a.device].sticky)
        return fail(s.devices[a.device].sticky);
    return cudaSuccess;
}

cudaError_t cudaMalloc3DArray(cudaArray_t* array, const cudaChannelFormatDesc* desc,
                              cudaExtent extent, unsigned int flags) {
    int d = 0;
    if (cudaError_t e = enter_device(Call::Malloc3DArray, &d)) return e;
    if (!array || !desc) return fail(cudaErrorInvalidValue);
    *array = nullptr;
    if (flags != 0) return fail(cudaErrorNotSupported);
    size_t element = 0;
    if (!valid_channels(*desc, &element)) return fail(cudaErrorInvalidChannelDescriptor);
    // height 0 makes a 1-D array, depth 0 a 2-D one; the limits are the
    // texture limits of the devices.
    const size_t w = extent.width, h = extent.height, dd = extent.depth;
    if (w == 0 || (h == 0 && dd != 0)) return fail(cudaErrorInvalidValue);
    // Depth decides which limits apply: 20000 x 100 fits as a 2-D array with depth 0, but with
    // depth 1 it is 3-D and exceeds 16384.
    const bool fits = dd != 0   ? (w <= 16384 && h <= 16384 && dd <= 16384)
                      : h != 0  ? (w <= 131072 && h <= 65536)
                                : w <= 131072;
    if (!fits) return fail(cudaErrorInvalidValue);
    // Missing dimensions are stored as 1, so the bounds tests in resolve let a copy of one row or
    // one slice through.
    auto* a = new cudaArray{w, h ? h : 1, dd ? dd : 1, *desc, element, nullptr, d};
    State& s = state();
    std::lock_guard lock(s.mutex);
    void* p = nullptr;
    // The caller's handle is still null at this point, so a failed allocation leaves nothing
    // behind.
    if (cudaError_t e = allocate(s, d, a->bytes(), &p)) {
        delete a;
        return fail(e);
    }
    a->data = static_cast<unsigned char*>(p);
    // Listed only once data is set, so an array found in s.arrays has its memory.
    s.arrays.insert(a);
    *array = a;
    return cudaSuccess;
}

cudaError_t cudaFreeArray(cudaArray_t array) {
    if (cudaError_t e = enter(Call::FreeArray)) return e;
    if (!array) return cudaSuccess;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Erasing by handle doubles as the validity test: an unknown or already freed array removes
    // nothing, and is not dereferenced.
    if (!s.arrays.erase(array)) return fail(cudaErrorInvalidValue);
    // Kept in a local because the array is deleted before the sticky check needs the device.
    const int device = array->device;
    release(s, device, array->bytes(), array->data);
    delete array;
    if (device < static_cast<int>(s.devices.size()) && s.devices[device].sticky)
        return fail(s.devices[device].sticky);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if (cudaError_t e = enter_device(Call::Memcpy, nullptr)) return e;
    if (!kind_valid(kind)) return fail(cudaErrorInvalidMemcpyDirection);
    // Comes before the null test, so an empty copy succeeds with null pointers, though not with an
    // invalid kind.
    if (count == 0) return cudaSuccess;
    if (!dst || !src) return fail(cudaErrorInvalidValue);
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        bool src_dev = false, dst_dev = false;
        sides_of(s, kind, src, dst, &src_dev, &dst_dev);
        // The second pair spells out its type because dst is void* and src is const void*; the
        // list needs both elements to have one type.
        for (auto [p, dev] : {std::pair{src, src_dev}, std::pair<const void*, bool>{dst, dst_dev}}) {
            if (!dev) continue;
            const Allocation* a = find_allocation(s, p, count);
            if (!a) return fail(cudaErrorInvalidValue);
            // This is the device that owns the memory, which need not be the current one that
            // enter_device checked.
            if (s.devices[a->device].sticky) return fail(s.devices[a->device].sticky);
        }
    }
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms* p) {
    if (cudaError_t e = enter_device(Call::Memcpy3D, nullptr)) return e;
    if (!p) return fail(cudaErrorInvalidValue);
    if (!kind_valid(p->kind)) return fail(cudaErrorInvalidMemcpyDirection);
    bool src_dev = false, dst_dev = false;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // Sorted out in a scope of its own, because copy3d takes the mutex again.
        sides_of(s, p->kind, p->srcPtr.ptr, p->dstPtr.ptr, &src_dev, &dst_dev);
        // Arrays are device memory whatever the pointers say.
        if (p->kind == cudaMemcpyDefault) {
            src_dev = src_dev || p->srcArray;
            dst_dev = dst_dev || p->dstArray;
        }
    }
    // The -1 lets each side lie on any device.
    return fail(copy3d({p->srcArray, p->srcPos, p->srcPtr, src_dev, -1},
                       {p->dstArray, p->dstPos, p->dstPtr, dst_dev, -1}, p->extent));
}

cudaError_t cudaMemcpy3DPeerAsync(const cudaMemcpy3DPeerParms* p, cudaStream_t stream) {
    if (cudaError_t e = enter_device(Call::Memcpy3DPeerAsync, nullptr)) return e;
    if (!p) return fail(cudaErrorInvalidValue);
    // Only the default stream is accepted, and the copy is finished when the call returns.
    if (stream != nullptr) return fail(cudaErrorInvalidResourceHandle);
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        const int n = static_cast<int>(s.devices.size());
        if (p->srcDevice < 0 || p->srcDevice >= n || p->dstDevice < 0 || p->dstDevice >= n)
            return fail(cudaErrorInvalidDevice);
    }
    // Both sides are declared device memory, and resolve refuses memory that is not on the device
    // named for it.
    return fail(copy3d({p->srcArray, p->srcPos, p->srcPtr, true, p->srcDevice},
                       {p->dstArray, p->dstPos, p->dstPtr, true, p->dstDevice}, p->extent));
}

cudaError_t cudaMemset3DAsync(cudaPitchedPtr pitchedDevPtr, int value, cudaExtent extent,
                              cudaStream_t stream) {
    if (cudaError_t e = enter_device(Call::Memset3DAsync, nullptr)) return e;
    if (stream != nullptr) return fail(cudaErrorInvalidResourceHandle);
    // Must precede resolve, which needs a non-empty extent; a null pointer passes when there is
    // nothing to set.
    if (extent.width == 0 || extent.height == 0 || extent.depth == 0) return cudaSuccess;
    Side side;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (!pitchedDevPtr.ptr) return fail(cudaErrorInvalidValue);
        // Borrows the copy checks with no array, element size 1 and position 0, which is why the
        // loop below adds no offsets for x, y or z.
        if (cudaError_t e = resolve(s, {nullptr, {0, 0, 0}, pitchedDevPtr, true, -1}, extent, 1,
                                    extent.width, &side))
            return fail(e);
    }
    // Sets extent.width bytes in each row and leaves the padding alone. Only the low byte of value
    // counts: 0x1FF writes 0xFF.
    for (size_t k = 0; k < extent.depth; ++k)
        for (size_t j = 0; j < extent.height; ++j)
            std::memset(side.base + k * side.slice + j * side.pitch, value & 0xFF, extent.width);
    return cudaSuccess;
}

// Checks nothing; an impossible layout is refused when cudaMalloc3DArray passes it to
// valid_channels.
cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
    return cudaChannelFormatDesc{x, y, z, w, f};
}
