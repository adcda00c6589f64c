#pragma once
// In-process host for GoogleTest: scenes loaded from text or files become
// the host's open documents; the plug-in's own types are the stand-ins of
// stand_ins.h unless a test registers its own first. Every open document
// is closed after each test.

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "c4d.h"
#include "nbxsdk/host.h"
#include "stand_ins.h"

// Readable values in test failures.
inline void PrintTo(const String& s, std::ostream* os) { *os << '"' << s.Utf8() << '"'; }
inline void PrintTo(const Filename& f, std::ostream* os) { *os << '"' << f.GetString().Utf8() << '"'; }
inline void PrintTo(const Matrix& m, std::ostream* os) {
    *os << "{off " << m.off.x << " " << m.off.y << " " << m.off.z << ", v1 " << m.v1.x << " " << m.v1.y << " "
        << m.v1.z << ", v2 " << m.v2.x << " " << m.v2.y << " " << m.v2.z << ", v3 " << m.v3.x << " " << m.v3.y
        << " " << m.v3.z << "}";
}

namespace nbx::host {

template <typename T>
void PrintTo(const Vec3<T>& v, std::ostream* os) { *os << "(" << v.x << ", " << v.y << ", " << v.z << ")"; }

class TestHost : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A scene from text or a file, opened and made active; a test failure
    // (and null) when it is refused.
    BaseDocument* load(const std::string& json);
    BaseDocument* load_file(const std::string& path);
    // The error text of a scene that must be refused ("" and a test failure
    // when it loads).
    std::string load_error(const std::string& json);
    // The scene text of a document; a test failure (and "") when it cannot
    // be written.
    std::string save(BaseDocument* doc);

    // The node at a scene path; a test failure (and null) when there is none.
    BaseObject* object(BaseDocument* doc, const std::string& path);
    BaseTag* tag(BaseDocument* doc, const std::string& path);

    // Sets the document to the frame and evaluates it as a simulation run
    // does (animation, expressions, caches).
    void set_frame(BaseDocument* doc, Int32 frame);

    // A file of tests/data/host.
    static std::string data_file(const std::string& name);
};

}  // namespace nbx::host
