// The in-memory token stream.

#include <cmath>
#include <limits>

#include "nbxsdk/hyperfile.h"

// Stores written values as typed tokens in order and hands them back through a read position. Each
// Write function appends one token tagged with its kind: integers and booleans use field i, both
// float widths f, strings and file names s. Each Read function asks next for the kind it expects
// and converts the field back. Reads must repeat the order and kinds of the writes, because the
// first mismatch sets a flag that makes the following reads fail too.
bool HyperFileToken::operator==(const HyperFileToken& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::Int32:
        case Kind::Bool: return i == o.i;
        case Kind::Float32:
        // NaN is unequal to itself, so two NaN tokens are matched explicitly; otherwise a stream
        // holding one would differ from its own copy.
        case Kind::Float64: return f == o.f || (std::isnan(f) && std::isnan(o.f));
        case Kind::String:
        case Kind::Filename: return s == o.s;
    }
    return false;
}

namespace {
HyperFileToken token(HyperFileToken::Kind k) {
    HyperFileToken t;
    t.kind = k;
    return t;
}
}  // namespace

Bool HyperFile::WriteInt32(Int32 v) {
    auto t = token(HyperFileToken::Kind::Int32);
    t.i = v;
    tokens_.push_back(std::move(t));
    return true;
}
Bool HyperFile::WriteFloat32(Float32 v) {
    auto t = token(HyperFileToken::Kind::Float32);
    t.f = v;
    tokens_.push_back(std::move(t));
    return true;
}
Bool HyperFile::WriteFloat64(Float64 v) {
    auto t = token(HyperFileToken::Kind::Float64);
    t.f = v;
    tokens_.push_back(std::move(t));
    return true;
}
Bool HyperFile::WriteBool(Bool v) {
    auto t = token(HyperFileToken::Kind::Bool);
    t.i = v ? 1 : 0;
    tokens_.push_back(std::move(t));
    return true;
}
Bool HyperFile::WriteString(const String& v) {
    auto t = token(HyperFileToken::Kind::String);
    t.s = v.Utf8();
    tokens_.push_back(std::move(t));
    return true;
}
Bool HyperFile::WriteFilename(const Filename& v) {
    auto t = token(HyperFileToken::Kind::Filename);
    t.s = v.GetString().Utf8();
    tokens_.push_back(std::move(t));
    return true;
}

const HyperFileToken* HyperFile::next(HyperFileToken::Kind kind) {
    // A failure is sticky and leaves pos_ alone: after writing an Int32, ReadBool fails, and a
    // ReadInt32 after that fails as well.
    if (failed_ || pos_ >= tokens_.size() || tokens_[pos_].kind != kind) {
        failed_ = true;
        return nullptr;
    }
    // Points into tokens_, which a later write may reallocate, so the Read functions copy the
    // value out at once.
    return &tokens_[pos_++];
}

Bool HyperFile::ReadInt32(Int32* v) {
    const auto* t = next(HyperFileToken::Kind::Int32);
    // A null v still consumes the token, which lets a caller skip a value.
    if (t && v) *v = static_cast<Int32>(t->i);
    return t != nullptr;
}
Bool HyperFile::ReadFloat32(Float32* v) {
    const auto* t = next(HyperFileToken::Kind::Float32);
    if (t && v) *v = static_cast<Float32>(t->f);
    return t != nullptr;
}
Bool HyperFile::ReadFloat64(Float64* v) {
    const auto* t = next(HyperFileToken::Kind::Float64);
    if (t && v) *v = t->f;
    return t != nullptr;
}
Bool HyperFile::ReadBool(Bool* v) {
    const auto* t = next(HyperFileToken::Kind::Bool);
    if (t && v) *v = t->i != 0;
    return t != nullptr;
}
Bool HyperFile::ReadString(String* v) {
    const auto* t = next(HyperFileToken::Kind::String);
    if (t && v) *v = String(t->s);
    return t != nullptr;
}
Bool HyperFile::ReadFilename(Filename* v) {
    const auto* t = next(HyperFileToken::Kind::Filename);
    if (t && v) *v = Filename(String(t->s));
    return t != nullptr;
}
