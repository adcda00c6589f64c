#pragma once
// The stream through which nodes and custom data types store their own
// data. Here it is an in-memory list of typed tokens: scene files keep the
// tokens as they are, so what a writer produced is read back item by item.
//
// A read succeeds only when the next token has the kind asked for; the
// first failed read (wrong kind or end of stream) makes every later read
// fail too, as a broken file stream would.

#include <string>
#include <vector>

#include "nbxsdk/strings.h"
#include "nbxsdk/types.h"

struct HyperFileToken {
    enum class Kind { Int32, Float32, Float64, Bool, String, Filename };
    Kind kind = Kind::Int32;
    Int64 i = 0;          // Int32, Bool
    Float64 f = 0.0;      // Float32 (exactly representable), Float64
    std::string s;        // String, Filename (UTF-8)

    bool operator==(const HyperFileToken& o) const;
};

class HyperFile {
public:
    HyperFile() = default;
    explicit HyperFile(std::vector<HyperFileToken> tokens) : tokens_(std::move(tokens)) {}

    Bool WriteInt32(Int32 v);
    Bool WriteFloat32(Float32 v);
    Bool WriteFloat64(Float64 v);
    Bool WriteBool(Bool v);
    Bool WriteString(const String& v);
    Bool WriteFilename(const Filename& v);

    Bool ReadInt32(Int32* v);
    Bool ReadFloat32(Float32* v);
    Bool ReadFloat64(Float64* v);
    Bool ReadBool(Bool* v);
    Bool ReadString(String* v);
    Bool ReadFilename(Filename* v);

    // Layer access: the tokens, the read position, the failure state.
    const std::vector<HyperFileToken>& GetTokens() const { return tokens_; }
    size_t GetReadPosition() const { return pos_; }
    Bool GetError() const { return failed_; }

private:
    const HyperFileToken* next(HyperFileToken::Kind kind);

    std::vector<HyperFileToken> tokens_;
    size_t pos_ = 0;
    bool failed_ = false;
};
