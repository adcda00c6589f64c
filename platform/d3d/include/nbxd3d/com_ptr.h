// A counted reference to a COM interface: AddRef on copy, Release when it
// lets go. Enough for the Direct3D objects this project keeps.
#pragma once

#include <cstddef>
#include <utility>

namespace nbxd3d {

template <class T>
class ComPtr {
public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Shares the object: one more reference.
  explicit ComPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
  ComPtr(const ComPtr& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~ComPtr() { reset(); }
  ComPtr& operator=(ComPtr o) noexcept { std::swap(p_, o.p_); return *this; }
  ComPtr& operator=(std::nullptr_t) { reset(); return *this; }

  // Takes over a reference the caller already owns.
  static ComPtr attach(T* p) { ComPtr r; r.p_ = p; return r; }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The slot an API call fills; whatever was held is released first.
  T** put() { reset(); return &p_; }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() { if (p_) { T* p = p_; p_ = nullptr; p->Release(); } }
  T* detach() { return std::exchange(p_, nullptr); }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }

private:
  T* p_ = nullptr;
};

}  // namespace nbxd3d
