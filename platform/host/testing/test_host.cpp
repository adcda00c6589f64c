// The in-process test host.

#include "test_host.h"

#include "nbxsdk/hostapp.h"

namespace nbx::host {

namespace {

// What plug-ins registered lives for the whole test program, as it lives
// for a whole host session; at the end it is freed as nbxhost frees it at
// shut-down, so a leak check reports only what the code under test lost.
class ReleasePluginObjectsAtEnd : public ::testing::Environment {
public:
    void TearDown() override { release_plugin_objects(); }
};

// GoogleTest takes ownership of the environment and runs its TearDown after the last test. The
// initialiser registers it during static initialisation, before the tests run; nothing reads the
// pointer itself.
[[maybe_unused]] ::testing::Environment* const release_at_end =
    ::testing::AddGlobalTestEnvironment(new ReleasePluginObjectsAtEnd);

}  // namespace

void TestHost::SetUp() {
    testing::register_stand_ins();
    install_particle_libraries();
}

// Pointers that load, load_file, object and tag returned are dead after this.
void TestHost::TearDown() { kill_all_documents(); }

BaseDocument* TestHost::load(const std::string& json) {
    SceneError error;
    BaseDocument* doc = load_scene(json, Filename(), &error);
    if (!doc) {
        ADD_FAILURE() << "scene refused: " << error.text;
        return nullptr;
    }
    // Inserting puts the document in the host's list, which is how TearDown finds it to close it.
    InsertBaseDocument(doc);
    SetActiveDocument(doc);
    return doc;
}

BaseDocument* TestHost::load_file(const std::string& path) {
    SceneError error;
    BaseDocument* doc = load_scene_file(Filename(String(path)), &error);
    if (!doc) {
        ADD_FAILURE() << "scene refused: " << error.text;
        return nullptr;
    }
    InsertBaseDocument(doc);
    SetActiveDocument(doc);
    return doc;
}

std::string TestHost::load_error(const std::string& json) {
    SceneError error;
    BaseDocument* doc = load_scene(json, Filename(), &error);
    if (doc) {
        ADD_FAILURE() << "scene loaded but should have been refused";
        // This document was never inserted, so TearDown would not reach it and it has to be freed
        // here.
        BaseDocument::Free(doc);
        return std::string();
    }
    return error.text;
}

std::string TestHost::save(BaseDocument* doc) {
    std::string json;
    SceneError error;
    if (!save_scene(doc, Filename(), &json, &error)) {
        ADD_FAILURE() << "scene not written: " << error.text;
        return std::string();
    }
    return json;
}

BaseObject* TestHost::object(BaseDocument* doc, const std::string& path) {
    std::string why;
    BaseList2D* n = find_node(doc, path, &why);
    // A path can also lead to the document itself, to render data or to a tag. Those are refused
    // here because the cast below is unchecked.
    if (!n || n->GetType() == Dbase || n->IsInstanceOf(Rbase) || path.find('@') != std::string::npos) {
        ADD_FAILURE() << "no object " << path << ": " << why;
        return nullptr;
    }
    return static_cast<BaseObject*>(n);
}

BaseTag* TestHost::tag(BaseDocument* doc, const std::string& path) {
    std::string why;
    BaseList2D* n = find_node(doc, path, &why);
    // The '@' is what marks a tag path: "/Mesh@1023165#0" can pass, while "/Mesh" is refused even
    // though a node is found.
    if (!n || path.find('@') == std::string::npos) {
        ADD_FAILURE() << "no tag " << path << ": " << why;
        return nullptr;
    }
    return static_cast<BaseTag*>(n);
}

void TestHost::set_frame(BaseDocument* doc, Int32 frame) {
    // The time goes in first because the passes evaluate the document at its current time. Frame
    // 50 at 25 fps is 2 seconds.
    doc->SetTime(BaseTime(frame, doc->GetFps()));
    doc->ExecutePasses(nullptr, true, true, true, 0);
}

std::string TestHost::data_file(const std::string& name) { return std::string(NBX_HOST_TEST_DATA) + "/" + name; }

}  // namespace nbx::host
