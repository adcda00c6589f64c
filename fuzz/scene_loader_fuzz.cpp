// Loads the input as a scene file with the plug-in's types stood in.
// A refused file must say where; a loaded one must save, load back and
// save again to the same text, its copy must save the same, and it must
// evaluate at any time without harm.

#include <cstddef>
#include <cstdint>
#include <string>

#include "c4d.h"
#include "nbxsdk/host.h"
#include "stand_ins.h"

namespace {

std::string save(BaseDocument* doc) {
    std::string json;
    nbx::host::SceneError error;
    if (!nbx::host::save_scene(doc, Filename(), &json, &error)) __builtin_trap();
    return json;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nbx::host::testing::register_stand_ins();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nbx::host::SceneError error;
    BaseDocument* doc = nbx::host::load_scene(text, Filename("in.json"), &error);
    if (!doc) {
        if (error.text.rfind("in.json: /", 0) != 0) __builtin_trap();
        return 0;
    }
    const std::string first = save(doc);
    BaseDocument* back = nbx::host::load_scene(first, Filename(), &error);
    if (!back) __builtin_trap();
    if (save(back) != first) __builtin_trap();
    BaseDocument::Free(back);

    BaseDocument* copy = doc->GetClone(0, nullptr);
    if (!copy || save(copy) != first) __builtin_trap();
    BaseDocument::Free(copy);

    doc->ExecutePasses(nullptr, true, true, true, 0);
    doc->SetTime(BaseTime(7, 3));
    doc->ExecutePasses(nullptr, true, true, true, 0);
    doc->SetTime(BaseTime(-1e300, 1));
    doc->ExecutePasses(nullptr, true, true, true, 0);
    BaseDocument::Free(doc);
    return 0;
}
