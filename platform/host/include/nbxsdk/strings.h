#pragma once
// Host strings and file names. Text is held as UTF-8; encoding arguments
// other than STRINGENCODING_UTF8 are treated as UTF-8 too.

#include <string>

#include "nbxsdk/ids.h"
#include "nbxsdk/types.h"

class String {
public:
    String() = default;
    String(const Char* text) : s_(text ? text : "") {}
    String(const std::string& text) : s_(text) {}
    String(std::string&& text) : s_(std::move(text)) {}

    // Length in characters (UTF-8 code points).
    Int32 GetLength() const;
    Bool Content() const { return !s_.empty(); }

    // Bytes GetCString needs, without the terminating zero.
    Int32 GetCStringLen(Int32 encoding = STRINGENCODING_UTF8) const;
    // Copies at most max - 1 bytes and a terminating zero (never splits a
    // character); nothing when max < 1.
    void GetCString(Char* buffer, Int32 max, Int32 encoding = STRINGENCODING_UTF8) const;
    // len < 0: up to the terminating zero.
    void SetCString(const Char* text, Int32 len = -1, Int32 encoding = STRINGENCODING_UTF8);

    // -1, 0 or 1 by bytes.
    Int32 Compare(const String& other) const;
    // The decimal integer the whole text spells (surrounding blanks allowed);
    // 0 and *error = true otherwise.
    Int32 ToInt32(Bool* error = nullptr) const;

    String operator+(const String& o) const { return String(s_ + o.s_); }
    String& operator+=(const String& o) { s_ += o.s_; return *this; }
    bool operator==(const String& o) const { return s_ == o.s_; }
    bool operator!=(const String& o) const { return s_ != o.s_; }
    bool operator<(const String& o) const { return s_ < o.s_; }

    // Layer access to the UTF-8 text.
    const std::string& Utf8() const { return s_; }

private:
    std::string s_;
};

class MemoryFileStruct;

// A path. Joining puts exactly one '/' between the parts.
class Filename {
public:
    Filename() = default;
    Filename(const String& path) : s_(path) {}
    Filename(const Char* path) : s_(path) {}

    Filename operator+(const Filename& o) const;
    Filename& operator+=(const Filename& o) { return *this = *this + o; }
    // The last component ("b.txt" of "/a/b.txt").
    Filename GetFile() const;
    // Everything before the last component ("/a" of "/a/b.txt", "" of "b.txt").
    Filename GetDirectory() const;
    String GetString() const { return s_; }
    void SetString(const String& s) { s_ = s; }
    Bool Content() const { return s_.Content(); }

    bool operator==(const Filename& o) const { return s_ == o.s_; }
    bool operator!=(const Filename& o) const { return s_ != o.s_; }

    // What is saved to the name from now on goes into `mfs` (the caller's;
    // it must outlive the saves) instead of a file. The name keeps its
    // text: a scene saved as a copy (an autosave) names its document's
    // folder relative to the folder of that text, where the caller then
    // stores the bytes itself.
    void SetMemoryWriteMode(MemoryFileStruct* mfs) { memory_ = mfs; }
    // Layer access: the memory a save goes to, or null for a file.
    MemoryFileStruct* MemoryWriteTarget() const { return memory_; }

private:
    String s_;
    MemoryFileStruct* memory_ = nullptr;
};

// The bytes saved to a file name in memory mode.
class MemoryFileStruct {
public:
    static MemoryFileStruct* Alloc() { return new MemoryFileStruct(); }
    static void Free(MemoryFileStruct*& mfs) {
        delete mfs;
        mfs = nullptr;
    }
    // The bytes of the last save; `data` stays valid until the next save
    // or Free.
    void GetData(void*& data, Int64& size) {
        data = bytes_.data();
        size = static_cast<Int64>(bytes_.size());
    }
    // Layer access: what a save puts there.
    void SetBytes(std::string bytes) { bytes_ = std::move(bytes); }

private:
    std::string bytes_;
};
