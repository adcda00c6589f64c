// Scene files: the example scene, round trips of random scenes, refusals.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <rapidjson/writer.h>
#include <rapidjson/stringbuffer.h>

#include "test_host.h"
#include "tests/support/test_env.h"

namespace {

using nbx::host::TestHost;
using nbx::host::testing::CacheListStandIn;
using nbx::host::testing::kCacheListTypeId;

std::string read_text(const std::string& path) { return nbx::test::read_file(path); }

// Directory iteration gives the entries in no fixed order, so the names are sorted to compare with
// a literal list. Links and pipes are listed under their own names without being opened.
std::vector<std::string> folder_names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- comparing two documents node by node -------------------------------------------

void expect_same_container(const BaseContainer& a, const BaseContainer& b, const std::string& where);

// The stored type picks the comparison. An ASSERT here leaves just this call, so the caller goes
// on with its next entry; the gtest ASSERT macros also need a void function, which is why these
// helpers return nothing and take the place as text in where.
void expect_same_value(const GeData& a, const GeData& b, const std::string& where) {
    ASSERT_EQ(a.GetType(), b.GetType()) << where;
    if (a.GetType() == DA_ALIASLINK) {
        // The targets are nodes of two separate documents, so their pointers differ even when the
        // scenes match. Their paths are compared instead.
        EXPECT_EQ(nbx::host::node_path(a.GetBaseLink()->GetTarget()), nbx::host::node_path(b.GetBaseLink()->GetTarget()))
            << where;
    } else if (a.GetType() == CUSTOMDATATYPE_INEXCLUDE_LIST) {
        // The list is compared index by index, so two lists with the same entries in another order
        // count as different.
        auto* x = static_cast<InExcludeData*>(a.GetCustomDataType(a.GetType()));
        auto* y = static_cast<InExcludeData*>(b.GetCustomDataType(b.GetType()));
        ASSERT_EQ(x->GetObjectCount(), y->GetObjectCount()) << where;
        for (Int32 i = 0; i < x->GetObjectCount(); ++i) {
            EXPECT_EQ(x->GetFlags(i), y->GetFlags(i)) << where;
            EXPECT_EQ(nbx::host::node_path(x->GetEntryLink(i)->GetTarget()),
                      nbx::host::node_path(y->GetEntryLink(i)->GetTarget())) << where;
        }
    } else if (a.GetType() == DA_CONTAINER) {
        // where goes down unchanged because the inner call adds its own " entry <id>". A value 2
        // inside container 5 is reported as "... entry 5 entry 2".
        expect_same_container(*a.GetContainer(), *b.GetContainer(), where);
    } else {
        // The remaining types, other custom data types among them, rely on GeData's own equality.
        // RandomScene can write a parameter as nan, so that equality has to hold for two nan
        // values too.
        EXPECT_TRUE(a == b) << where;
    }
}

// Entries are matched by id and not by position. With equal counts, finding the ids of a in b is
// enough; a different order of entries is no failure.
void expect_same_container(const BaseContainer& a, const BaseContainer& b, const std::string& where) {
    ASSERT_EQ(a.GetEntryCount(), b.GetEntryCount()) << where;
    EXPECT_EQ(a.GetId(), b.GetId()) << where;
    for (Int32 i = 0; i < a.GetEntryCount(); ++i) {
        const Int32 id = a.GetIndexId(i);
        // Stops before the next line would dereference a missing entry.
        ASSERT_NE(b.GetDataPointer(id), nullptr) << where << " entry " << id;
        expect_same_value(*a.GetIndexData(i), *b.GetDataPointer(id), where + " entry " + std::to_string(id));
    }
}

// The part shared by documents, render data, render effects, tags and objects. What a node keeps
// outside its container and tracks, such as points or a material name, is for the caller to
// compare.
void expect_same_node(const BaseList2D* a, const BaseList2D* b, const std::string& where) {
    EXPECT_EQ(a->GetName(), b->GetName()) << where;
    ASSERT_EQ(a->GetType(), b->GetType()) << where;
    EXPECT_EQ(a->GetAllBits(), b->GetAllBits()) << where;
    expect_same_container(*a->GetDataInstance(), *b->GetDataInstance(), where);
    // The loop below indexes both nodes with one counter, so unequal counts have to end the
    // comparison here. The key counts further down are asserted for the same reason.
    ASSERT_EQ(a->GetCTrackCount(), b->GetCTrackCount()) << where;
    for (Int32 i = 0; i < a->GetCTrackCount(); ++i) {
        const CTrack* x = a->GetCTrack(i);
        const CTrack* y = b->GetCTrack(i);
        EXPECT_EQ(x->GetDescriptionID(), y->GetDescriptionID()) << where;
        ASSERT_EQ(x->GetCurve()->GetKeyCount(), y->GetCurve()->GetKeyCount()) << where;
        for (Int32 k = 0; k < x->GetCurve()->GetKeyCount(); ++k) {
            const CKey* p = x->GetCurve()->GetKey(k);
            const CKey* q = y->GetCurve()->GetKey(k);
            // Numerator and denominator are compared apart, not the quotient: 1/25 and 2/50 are
            // the same moment but fail here. A round trip has to keep the fraction as it was
            // given.
            EXPECT_EQ(p->GetTime().GetNumerator(), q->GetTime().GetNumerator()) << where;
            EXPECT_EQ(p->GetTime().GetDenominator(), q->GetTime().GetDenominator()) << where;
            EXPECT_EQ(p->GetInterpolation(), q->GetInterpolation()) << where;
            expect_same_value(p->GetGeData(), q->GetGeData(), where + " key");
        }
    }
}

// Compares the node part first, then the data particular to the object's type, its tags, its
// children and its caches. It calls itself for children and caches, and where grows into a path
// such as "/a/b cache" that leads to the difference.
void expect_same_object(BaseObject* a, BaseObject* b, const std::string& where) {
    expect_same_node(a, b, where);
    EXPECT_EQ(a->GetMl(), b->GetMl()) << where;
    EXPECT_EQ(a->GetDeformMode(), b->GetDeformMode()) << where;
    EXPECT_EQ(a->GetEditorMode(), b->GetEditorMode()) << where;
    EXPECT_EQ(a->GetRenderMode(), b->GetRenderMode()) << where;
    EXPECT_EQ(a->GetUniqueIP(), b->GetUniqueIP()) << where;
    if (a->GetType() == Opolygon) {
        auto* x = static_cast<PolygonObject*>(a);
        auto* y = static_cast<PolygonObject*>(b);
        ASSERT_EQ(x->GetPointCount(), y->GetPointCount()) << where;
        ASSERT_EQ(x->GetPolygonCount(), y->GetPolygonCount()) << where;
        // Points and polygons are compared for exact equality, with no tolerance: the text form
        // has to give back the same doubles.
        for (Int32 i = 0; i < x->GetPointCount(); ++i) EXPECT_EQ(x->GetPointR()[i], y->GetPointR()[i]) << where;
        for (Int32 i = 0; i < x->GetPolygonCount(); ++i) EXPECT_EQ(x->GetPolygonR()[i], y->GetPolygonR()[i]) << where;
    }
    if (a->GetType() == Oparticle) {
        EXPECT_TRUE(static_cast<ParticleObject*>(a)->GetParticleSets() == static_cast<ParticleObject*>(b)->GetParticleSets())
            << where;
    }
    BaseTag* s = a->GetFirstTag();
    BaseTag* t = b->GetFirstTag();
    // The two tag lists are walked side by side and the walk stops at the end of the shorter one.
    // The count is checked after the loop.
    for (; s && t; s = s->GetNext(), t = t->GetNext()) {
        const std::string w = where + "@" + s->GetName().Utf8();
        expect_same_node(s, t, w);
        // These tag types keep data outside their container, which expect_same_node does not see.
        // A further tag type with data of its own needs a case here, or its data goes uncompared.
        switch (s->GetType()) {
            case Tpolygonselection:
                EXPECT_TRUE(*static_cast<SelectionTag*>(s)->GetBaseSelect() == *static_cast<SelectionTag*>(t)->GetBaseSelect()) << w;
                break;
            case Tuvw: {
                auto* x = static_cast<UVWTag*>(s);
                auto* y = static_cast<UVWTag*>(t);
                ASSERT_EQ(x->GetDataCount(), y->GetDataCount()) << w;
                for (Int32 i = 0; i < x->GetDataCount(); ++i) EXPECT_EQ(x->Get(i), y->Get(i)) << w;
                break;
            }
            case Tvertexmap: {
                auto* x = static_cast<VertexMapTag*>(s);
                auto* y = static_cast<VertexMapTag*>(t);
                ASSERT_EQ(x->GetDataCount(), y->GetDataCount()) << w;
                for (Int32 i = 0; i < x->GetDataCount(); ++i) EXPECT_EQ(x->GetDataAddressR()[i], y->GetDataAddressR()[i]) << w;
                break;
            }
            case Ttexture:
                EXPECT_EQ(static_cast<TextureTag*>(s)->GetMaterialName(), static_cast<TextureTag*>(t)->GetMaterialName()) << w;
                break;
            default: break;
        }
    }
    // At least one pointer is null after the loop, and both are null just when the lists are
    // equally long. With 2 tags against 3, s is null while t stands on the third tag, and this
    // fails.
    EXPECT_EQ(s == nullptr, t == nullptr) << where << ": tag count";
    BaseObject* x = a->GetDown();
    BaseObject* y = b->GetDown();
    for (; x && y; x = x->GetNext(), y = y->GetNext()) expect_same_object(x, y, where + "/" + x->GetName().Utf8());
    EXPECT_EQ(x == nullptr, y == nullptr) << where << ": child count";
    // Both objects must have a cache or both must lack one, as the recursion below dereferences
    // both. A cache is an object like any other here, with children and tags of its own.
    ASSERT_EQ(a->GetCache() == nullptr, b->GetCache() == nullptr) << where;
    if (a->GetCache()) expect_same_object(a->GetCache(), b->GetCache(), where + " cache");
    ASSERT_EQ(a->GetDeformCache() == nullptr, b->GetDeformCache() == nullptr) << where;
    if (a->GetDeformCache()) expect_same_object(a->GetDeformCache(), b->GetDeformCache(), where + " deform cache");
}

// The document's folder is not part of the text: it is where the file is.
void expect_same_document(BaseDocument* a, BaseDocument* b) {
    // The document is itself a node, so its name, bits, parameters and tracks go through the same
    // comparison as those of an object.
    expect_same_node(a, b, "document");
    EXPECT_EQ(nbx::host::node_path(a->GetActiveObject()), nbx::host::node_path(b->GetActiveObject()));
    EXPECT_EQ(nbx::host::node_path(a->GetSceneCamera()), nbx::host::node_path(b->GetSceneCamera()));
    expect_same_container(*a->GetScenePreferences(), *b->GetScenePreferences(), "world prefs");
    RenderData* r = a->GetFirstRenderData();
    RenderData* s = b->GetFirstRenderData();
    for (; r && s; r = r->GetNext(), s = s->GetNext()) {
        expect_same_node(r, s, "render data");
        EXPECT_TRUE(r->GetRendererSettings() == s->GetRendererSettings());
        // The active render data is compared by its place in the list: the entry active in one
        // document must stand at the same position in the other. The pointers themselves cannot be
        // compared across documents.
        EXPECT_EQ(r == a->GetActiveRenderData(), s == b->GetActiveRenderData());
        BaseVideoPost* v = r->GetFirstVideoPost();
        BaseVideoPost* w = s->GetFirstVideoPost();
        for (; v && w; v = v->GetNext(), w = w->GetNext()) expect_same_node(v, w, "render effect");
        EXPECT_EQ(v == nullptr, w == nullptr);
    }
    EXPECT_EQ(r == nullptr, s == nullptr);
    BaseObject* x = a->GetFirstObject();
    BaseObject* y = b->GetFirstObject();
    for (; x && y; x = x->GetNext(), y = y->GetNext()) expect_same_object(x, y, "/" + x->GetName().Utf8());
    // As with tags and children, the side-by-side walk ends at the shorter list, and a pointer
    // left over shows a missing object.
    EXPECT_EQ(x == nullptr, y == nullptr);
}

// ---- the example scene --------------------------------------------------------------

class SceneFileTest : public TestHost {};

TEST_F(SceneFileTest, ExampleSceneLoadsWithItsValues) {
    BaseDocument* doc = load_file(data_file("campfire.json"));
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->GetFps(), 25);
    EXPECT_EQ(doc->GetMaxTime().GetFrame(25), 48);
    EXPECT_EQ(doc->GetDocumentName(), Filename("campfire.json"));
    EXPECT_EQ(doc->GetDocumentPath(), Filename(String(data_file("campfire.json"))).GetDirectory());

    BaseObject* fire = object(doc, "/Fire");
    ASSERT_NE(fire, nullptr);
    EXPECT_EQ(doc->GetActiveObject(), fire);
    EXPECT_EQ(doc->GetSceneCamera(), object(doc, "/Camera"));
    EXPECT_EQ(fire->GetMg().off, Vector(0, 100, 0));
    const BaseContainer* bc = fire->GetDataInstance();
    // The stored types are checked, not just the values. A real that happens to be whole must not
    // arrive as an integer, nor a switch as a number.
    EXPECT_EQ(bc->GetType(1219), DA_REAL);
    EXPECT_EQ(bc->GetType(1250), DA_LONG);
    EXPECT_EQ(bc->GetType(1107), DA_BOOL);
    EXPECT_EQ(bc->GetVector(1033), Vector(160, 240, 160));
    auto* cache = static_cast<CacheListStandIn*>(bc->GetCustomDataType(1161, kCacheListTypeId));
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->folder, String("Cache 001"));

    auto* emitter = static_cast<PolygonObject*>(object(doc, "/Emitter"));
    EXPECT_EQ(emitter->GetPolygonCount(), 8);
    EXPECT_EQ(emitter->GetRenderMode(), MODE_OFF);
    BaseTag* source = tag(doc, "/Emitter@Fire source");
    ASSERT_NE(source, nullptr);
    // The same tag is reached by its name and by its type with a count: "#0" is the first tag of
    // that type on the object.
    EXPECT_EQ(source, tag(doc, "/Emitter@1023165#0"));
    EXPECT_EQ(source->FindCTrack(DescID(1004))->GetCurve()->GetKeyCount(), 3);
    // The animated values depend on the current frame, so the document is moved to frame 42 before
    // the tag's parameter and the emitter's position are read.
    set_frame(doc, 42);
    EXPECT_DOUBLE_EQ(source->GetDataInstance()->GetFloat(1004), 0.5);
    EXPECT_DOUBLE_EQ(emitter->GetMg().off.z, 17.5);

    RenderData* rd = doc->GetActiveRenderData();
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(rd->GetDataInstance()->GetTime(RDATA_FRAMETO).GetFrame(25), 48);
    EXPECT_EQ(rd->GetFirstVideoPost()->GetType(), 1023164);
    EXPECT_EQ(*rd->GetRendererSettings().background, Vector(0.02, 0.02, 0.03));
    EXPECT_TRUE(doc->GetScenePreferences()->GetContainerInstance(1024510)->GetBool(1001));
    EXPECT_EQ(object(doc, "/Light")->GetDataInstance()->GetVector(LIGHT_COLOR), Vector(1.0, 0.9, 0.8));
    EXPECT_EQ(object(doc, "/Camera")->GetDataInstance()->GetFloat(1211), 0.5);
}

// Two checks that complement each other: the tree comparison finds what a save drops or changes,
// and the equality of the two texts covers saved fields that expect_same_document does not look
// at.
TEST_F(SceneFileTest, ExampleSceneSurvivesSaveAndLoad) {
    BaseDocument* first = load_file(data_file("campfire.json"));
    ASSERT_NE(first, nullptr);
    const std::string text = save(first);
    BaseDocument* second = load(text);
    ASSERT_NE(second, nullptr);
    expect_same_document(first, second);
    EXPECT_EQ(save(second), text);
    // A copy of the document saves the same.
    BaseDocument* copy = first->GetClone(0, nullptr);
    InsertBaseDocument(copy);
    EXPECT_EQ(save(copy), text);
}

TEST_F(SceneFileTest, SaveDocumentWritesTheFileWhole) {
    BaseDocument* doc = load_file(data_file("campfire.json"));
    ASSERT_NE(doc, nullptr);
    const std::string dir = nbx::test::make_temp_dir("autosave");
    const Filename file = Filename(String(dir)) + Filename("Autosave.c4d");
    ASSERT_TRUE(SaveDocument(doc, file, SAVEDOCUMENTFLAGS_AUTOSAVE, FORMAT_NATIVE_SCENE));
    // The refused call stands between the good save and the load, so the load below also shows
    // that the refusal left the written file readable.
    EXPECT_FALSE(SaveDocument(doc, file, SAVEDOCUMENTFLAGS_AUTOSAVE, 1));   // no other format
    BaseDocument* back = LoadDocument(file);
    ASSERT_NE(back, nullptr);
    InsertBaseDocument(back);
    // The scene keeps the folder it came from; only its name changes.
    EXPECT_EQ(back->GetDocumentPath(), doc->GetDocumentPath());
    EXPECT_EQ(back->GetDocumentName(), Filename("Autosave.c4d"));
    expect_same_document(doc, back);
    // Nothing but the file is left in the folder.
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"Autosave.c4d"});
    // A missing parent folder makes the save fail; it is not created. Tests that save into a cache
    // folder therefore create that folder first.
    EXPECT_FALSE(SaveDocument(doc, Filename(String(dir + "/missing/x.c4d")), 0, FORMAT_NATIVE_SCENE));
}

// A document's folder is the folder its file is in: opening sets it, a save
// moves the document to the folder saved into, and no saved file names it,
// so a copy of the file resolves its cache folders beside itself. Only the
// autosave, a copy that leaves the document where it is, names the
// document's folder, relative to its own.
TEST_F(SceneFileTest, TheDocumentsFolderIsTheFolderOfItsFile) {
    namespace fs = std::filesystem;
    const fs::path first = nbx::test::make_temp_dir("first");
    // The test works on a copy in a temporary folder, because it goes on to save, move and rewrite
    // scenes next to it.
    fs::copy_file(data_file("campfire.json"), first / "campfire.json");
    BaseDocument* doc = load_file((first / "campfire.json").string());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->GetDocumentPath(), Filename(String(first.string())));

    // Saved into another folder: the document is there now.
    const fs::path second = nbx::test::make_temp_dir("second");
    ASSERT_TRUE(SaveDocument(doc, Filename(String((second / "moved.json").string())), 0, FORMAT_NATIVE_SCENE));
    EXPECT_EQ(doc->GetDocumentPath(), Filename(String(second.string())));
    EXPECT_EQ(doc->GetDocumentName(), Filename("moved.json"));
    // The search runs over the whole text for the quoted key, so it holds as long as the example
    // scene has no other key or string "path".
    EXPECT_EQ(read_text((second / "moved.json").string()).find("\"path\""), std::string::npos);

    // The autosave leaves it there and names it relative to itself.
    const fs::path cache = second / "caches" / "Cache 001";
    // The save does not create folders, so the place for the autosave has to exist beforehand.
    fs::create_directories(cache);
    ASSERT_TRUE(SaveDocument(doc, Filename(String((cache / "Autosave.c4d").string())), SAVEDOCUMENTFLAGS_AUTOSAVE,
                             FORMAT_NATIVE_SCENE));
    EXPECT_EQ(doc->GetDocumentPath(), Filename(String(second.string())));
    EXPECT_EQ(doc->GetDocumentName(), Filename("moved.json"));
    // From second/caches/Cache 001 two steps up lead to second, the document's folder, hence
    // "../..". The blank after the colon is part of the search, so the test also depends on how
    // the writer spaces its text.
    EXPECT_NE(read_text((cache / "Autosave.c4d").string()).find(R"("path": "../..")"), std::string::npos);
    // Opened in a copy of the whole folder, it belongs to the copy.
    const fs::path copy = fs::path(nbx::test::make_temp_dir("copy")) / "project";
    fs::copy(second, copy, fs::copy_options::recursive);
    BaseDocument* autosave = load_file((copy / "caches" / "Cache 001" / "Autosave.c4d").string());
    ASSERT_NE(autosave, nullptr);
    // The same "../.." now leads from copy/caches/Cache 001 to copy. Had the file held an absolute
    // folder, the document would still point at second.
    EXPECT_EQ(autosave->GetDocumentPath(), Filename(String(copy.string())));

    // A folder a file names: relative to the file; an absolute one, which
    // older versions wrote into every scene, is ignored with a warning.
    const std::string text = read_text(data_file("campfire.json"));
    // The first case reduces to "inner": "elsewhere/.." cancels out, the double slash counts as
    // one and the final "." drops away. Neither elsewhere nor inner exists on disk, so naming a
    // folder must not require it to be there. The two absolute cases fall back to the folder of
    // the file.
    const struct {
        std::string path;
        fs::path folder;
        size_t warnings;
    } cases[] = {
        {"elsewhere/..//inner/.", second / "inner", 0},
        {"..", second.parent_path(), 0},
        {first.string(), second, 1},
        {"/", second, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const fs::path file = second / "named.json";
        // Puts a path member in front of "fps" by replacing those five characters, quotes
        // included, with the new member followed by "fps" again. The first "fps" in the text has
        // to be the document's. The unnamed stream is destroyed at the end of the statement, which
        // closes the file before it is loaded.
        std::ofstream(file, std::ios::trunc)
            << std::string(text).replace(text.find(R"("fps")"), 5, R"("path": ")" + c.path + R"(", "fps")");
        // A fresh error for each case, so that the number of warnings belongs to this load alone.
        nbx::host::SceneError error;
        BaseDocument* named = nbx::host::load_scene_file(Filename(String(file.string())), &error);
        ASSERT_NE(named, nullptr) << error.text;
        EXPECT_EQ(named->GetDocumentPath(), Filename(String(c.folder.string())));
        ASSERT_EQ(error.warnings.size(), c.warnings);
        // Cases without a warning have no element 0 to look at.
        if (c.warnings) {
            EXPECT_EQ(error.warnings[0], file.string() + ": /document/path: the absolute folder \"" + c.path +
                                             "\" is ignored: the document's folder is the folder its file is in");
        }
        // This document was loaded directly through load_scene_file and not with the fixture's
        // load_file, so the loop frees it before the next case.
        BaseDocument::Free(named);
    }
}

// Saved into memory, a document writes no file and stays where it was. An
// autosave's text names the document's folder relative to the folder of the
// name it was given, where the caller stores the bytes.
TEST_F(SceneFileTest, ASaveIntoMemoryWritesNoFileAndLeavesTheDocumentWhereItWas) {
    namespace fs = std::filesystem;
    const fs::path project = nbx::test::make_temp_dir("memory");
    fs::copy_file(data_file("campfire.json"), project / "campfire.json");
    BaseDocument* doc = load_file((project / "campfire.json").string());
    ASSERT_NE(doc, nullptr);
    const fs::path cache = project / "caches" / "Cache 001";
    fs::create_directories(cache);
    // A plain save runs as well as the autosave, because both must leave the document alone. The
    // zero is spelled Int32(0) since the elements of a braced list in a range loop have to share
    // one type.
    for (const Int32 flags : {SAVEDOCUMENTFLAGS_AUTOSAVE, Int32(0)}) {
        SCOPED_TRACE(flags);
        MemoryFileStruct* memory = MemoryFileStruct::Alloc();
        Filename name{String((cache / "Autosave.c4d").string())};
        // In this mode the same SaveDocument call delivers its bytes to memory. The file name then
        // just says where the text will belong, which is what the autosave's relative folder is
        // worked out from.
        name.SetMemoryWriteMode(memory);
        ASSERT_TRUE(SaveDocument(doc, name, flags, FORMAT_NATIVE_SCENE));
        void* data = nullptr;
        Int64 size = 0;
        memory->GetData(data, size);
        // The bytes are copied by their size, not up to a NUL, and before Free, so the checks
        // below do not read from released memory.
        const std::string text(static_cast<const char*>(data), size_t(size));
        MemoryFileStruct::Free(memory);
        // Free takes the pointer by reference and sets it to null.
        EXPECT_EQ(memory, nullptr);
        // One line for both flags: the relative folder has to be present for the autosave and
        // absent for the plain save.
        EXPECT_EQ(text.find(R"("path": "../..")") != std::string::npos, flags == SAVEDOCUMENTFLAGS_AUTOSAVE);
        EXPECT_NE(text.find(R"("format": "nbxscene")"), std::string::npos);
        // An empty folder rules out the named file as well as any temporary left beside it.
        EXPECT_TRUE(fs::is_empty(cache));
        EXPECT_EQ(doc->GetDocumentPath(), Filename(String(project.string())));
        // The plain save is the telling case: to a real file it would have renamed the document to
        // Autosave.c4d, as moved.json shows in the test above.
        EXPECT_EQ(doc->GetDocumentName(), Filename("campfire.json"));
    }
}

// The folder of a scene opened through links is the folder its file is in
// as the system finds it: ".." after a link leads out of the folder the
// link names, as the open itself goes. The file's own name is not resolved:
// a scene that is itself a link is in the link's folder. Saved, the
// document moves to the folder found so.
TEST_F(SceneFileTest, TheDocumentsFolderIsTheFolderItsFileIsInAsTheSystemFindsIt) {
    namespace fs = std::filesystem;
    const fs::path top = nbx::test::make_temp_dir("resolved");
    fs::create_directories(top / "real" / "p");
    fs::create_directories(top / "shown");
    fs::copy_file(data_file("campfire.json"), top / "real" / "A.json");
    fs::create_symlink(top / "real" / "p", top / "shown" / "lnk");
    fs::create_symlink(top / "real" / "A.json", top / "shown" / "scene.json");
    // In the first case the system follows lnk to real/p, and ".." then leads to real, where
    // A.json lies. Cancelling "lnk/.." as text would give shown/A.json, which does not exist. In
    // the last case just the file is a link, so the folder stays shown.
    const struct {
        const char* what;
        fs::path opened;
        fs::path folder;
    } cases[] = {
        {"'..' after a link", top / "shown" / "lnk" / ".." / "A.json", top / "real"},
        {"a folder through a link", top / "shown" / "lnk" / ".." / ".." / "real" / "A.json", top / "real"},
        {"a scene that is a link", top / "shown" / "scene.json", top / "shown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BaseDocument* doc = load_file(c.opened.string());
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(doc->GetDocumentPath(), Filename(String(c.folder.string())));
        EXPECT_EQ(doc->GetDocumentName(), Filename(String(c.opened.filename().string())));
    }
    BaseDocument* doc = load_file(data_file("campfire.json"));
    ASSERT_NE(doc, nullptr);
    // The save goes the same way as the open: lnk leads to real/p and ".." to real, so the file
    // has to appear in real and not in shown.
    const fs::path saved = top / "shown" / "lnk" / ".." / "saved.json";
    ASSERT_TRUE(SaveDocument(doc, Filename(String(saved.string())), 0, FORMAT_NATIVE_SCENE));
    EXPECT_TRUE(fs::is_regular_file(top / "real" / "saved.json"));
    EXPECT_EQ(doc->GetDocumentPath(), Filename(String((top / "real").string())));
}

// A cache folder may hold a link, or a named pipe, under the autosave's
// name or under the name its temporary had before it became one nobody can
// guess, put there by anyone who can write into the folder: the save
// replaces the autosave's name, and the file a link names keeps its bytes.
TEST_F(SceneFileTest, SavingOverALinkOrANamedPipeReplacesTheName) {
    BaseDocument* doc = load_file(data_file("campfire.json"));
    ASSERT_NE(doc, nullptr);
    // The process id makes this name predictable to others, which is what the third case tries
    // out.
    const std::string guessed = "Autosave.c4d.tmp-" + std::to_string(::getpid());
    for (const std::string kind : {"link", "pipe", "link at a guessed temporary"}) {
        SCOPED_TRACE(kind);
        const std::string dir = nbx::test::make_temp_dir("planted");
        // The file a link points at lies in a folder of its own, so the listing of dir further
        // down holds just what the save and the planting put there.
        const std::string outside = nbx::test::make_temp_dir("elsewhere") + "/scene.json";
        std::ofstream(outside) << "the user's own bytes";
        const std::string target = dir + "/Autosave.c4d";
        const std::string planted = kind == "link at a guessed temporary" ? dir + "/" + guessed : target;
        // mkfifo and symlink both return 0 on success, so one assertion serves for both. Opening a
        // pipe for writing normally waits for a reader: a save that wrote into the existing name
        // would hang here and not merely fail.
        ASSERT_EQ(kind == "pipe" ? ::mkfifo(planted.c_str(), 0666) : ::symlink(outside.c_str(), planted.c_str()), 0);
        ASSERT_TRUE(SaveDocument(doc, Filename(String(target)), SAVEDOCUMENTFLAGS_AUTOSAVE, FORMAT_NATIVE_SCENE));
        // A save that wrote through the link would have changed this file. In the pipe case
        // nothing points at it and the check holds trivially.
        EXPECT_EQ(read_text(outside), "the user's own bytes");
        struct stat st;
        // lstat looks at the name itself. stat would follow a link and report the regular file
        // behind it, hiding that the link had not been replaced.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        BaseDocument* back = LoadDocument(Filename(String(target)));
        ASSERT_NE(back, nullptr);
        InsertBaseDocument(back);
        std::vector<std::string> names{"Autosave.c4d"};
        // The link at the guessed name must still be there, neither used nor removed. Pushing it
        // last keeps the list sorted, since "Autosave.c4d" is the beginning of the longer name.
        if (kind == "link at a guessed temporary") names.push_back(guessed);
        EXPECT_EQ(folder_names(dir), names);
    }
}

// ---- random scenes -------------------------------------------------------------------

class RandomScene {
public:
    // Every choice is drawn from this one generator, so a seed reproduces its scene. That holds
    // within one standard library: mt19937 is fixed by the standard, but the algorithms of the
    // distributions are not.
    explicit RandomScene(unsigned seed) : rng_(seed) {}

    // Returns the JSON text of one scene. The tree, the paths and the output buffer are members
    // that just grow, so make is meant to be called once per object.
    std::string make() {
        // The tree first, so values can link to any node of it.
        for (int i = pick(1, 4); i > 0; --i) top_.push_back(node(0, false));
        // Fills paths_ and object_count_, from which the active object and the links are picked.
        // The tree has at least one object by now, so those picks have a range to choose from.
        collect(top_, "");
        w_.StartObject();
        w_.Key("format"); w_.String("nbxscene");
        w_.Key("version"); w_.Int(1);
        w_.Key("document"); w_.StartObject();
        w_.Key("fps"); w_.Int(fps_);
        w_.Key("time"); time();
        w_.Key("max"); frame(pick(10, 100));
        // Object paths stand before tag paths in paths_, so stopping at object_count_ - 1 keeps a
        // tag from being named as the active object.
        w_.Key("active_object"); w_.String(paths_[pick(0, object_count_ - 1)].c_str());
        w_.EndObject();
        // Starting value at depth 1 leaves room for two levels of nested containers; from depth 0
        // it would be three.
        w_.Key("world_prefs"); w_.StartObject(); w_.Key("1024510"); value(1); w_.EndObject();
        w_.Key("render_data"); w_.StartArray();
        for (int i = pick(0, 2); i > 0; --i) {
            w_.StartObject();
            w_.Key("name"); w_.String("rd");
            w_.Key("params"); params(2);
            w_.Key("nbx"); w_.StartObject(); w_.Key("threads"); w_.Int(pick(1, 8)); w_.EndObject();
            w_.Key("video_posts"); w_.StartArray();
            // At depth 3 value creates no further container, so the render effect's parameters
            // stay flat.
            w_.StartObject(); w_.Key("type"); w_.Int(1023164); w_.Key("params"); params(3); w_.EndObject();
            w_.EndArray();
            w_.EndObject();
        }
        w_.EndArray();
        w_.Key("objects"); w_.StartArray();
        for (const Node& n : top_) write(n, true);
        w_.EndArray();
        w_.EndObject();
        return buf_.GetString();
    }

private:
    // One planned object. The tree is built as plain data first and written afterwards, because a
    // link can name an object that comes later in the text.
    struct Node {
        std::string name;
        int type;          // 0 null, 5100, 5109, 1 light, 2 camera, 1023131, 1027133
        std::vector<int> tags;
        std::vector<Node> children;
        // Holds no node or one. A vector serves because Node is still incomplete at this point and
        // cannot contain itself directly.
        std::vector<Node> cache;
    };

    // Both ends are included, and lo must not be above hi. A test of pick(0, 3) == 0 is therefore
    // true one time in four.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    double real() { return std::uniform_real_distribution<double>(-100, 100)(rng_); }

    // Plans one object with its tags, its children and perhaps a cache. The recursion ends by
    // depth: the top level is 0 and objects at depth 3 get no children.
    Node node(int depth, bool in_cache) {
        // "a" stands twice so that siblings of the same name are common, which brings out the
        // "[1]" form of a path. Other names hold the characters with a meaning in paths, nothing
        // at all, or a letter outside ASCII. The upper bounds of the picks below have to follow
        // the lengths of these arrays.
        static const char* names[] = {"a", "a", "b", "Cube", "x/y", "t@g", "n#1", "[k]", "back\\slash", "", "Fünf"};
        static const int types[] = {0, 5100, 5109, 1, 2, 1023131, 1027133};
        Node n;
        n.name = names[pick(0, 10)];
        n.type = types[pick(0, 6)];
        for (int i = pick(0, 3); i > 0; --i) {
            static const int tag_types[] = {5673, 5671, 5682, 5616, 5637, 1023165};
            int t = tag_types[pick(0, 5)];
            // Types 5671 and 5682 carry one entry per polygon and per point, so they stay on
            // polygon objects. Elsewhere the tag becomes a 5637, which needs no such data.
            if ((t == 5671 || t == 5682) && n.type != 5100) t = 5637;
            n.tags.push_back(t);
        }
        if (depth < 3)
            for (int i = pick(0, 3); i > 0; --i) n.children.push_back(node(depth + 1, in_cache));
        // About one object in five gets a cache, at depths 0 and 1. in_cache is handed on to the
        // children, so nothing inside a cache has a cache of its own.
        if (depth < 2 && !in_cache && pick(0, 4) == 0) n.cache.push_back(node(depth + 1, true));
        return n;
    }

    // Puts a backslash before each character that has a meaning in a path: "x/y" becomes "x\/y"
    // and "n#1" becomes "n\#1". The bytes of a UTF-8 letter outside ASCII match none of the six
    // and pass unchanged. The JSON writer escapes the backslash once more when the path is
    // written.
    static std::string escape(const std::string& s) {
        std::string r;
        for (char c : s) {
            if (std::string("/@[]#\\").find(c) != std::string::npos) r += '\\';
            r += c;
        }
        return r;
    }

    // Paths of every object and tag outside caches; objects first.
    void collect(const std::vector<Node>& level, const std::string& prefix) {
        // Tag paths are gathered apart and appended at the end, so that the first object_count_
        // entries of paths_ are objects.
        std::vector<std::string> tag_paths;
        collect_objects(level, prefix, &tag_paths);
        // Has to be taken before the tag paths go in, or the active object could turn out to be a
        // tag.
        object_count_ = static_cast<int>(paths_.size());
        paths_.insert(paths_.end(), tag_paths.begin(), tag_paths.end());
    }
    // Walks the children but not the caches. A link into a cache cannot be saved, so no such path
    // may be on offer to the links.
    void collect_objects(const std::vector<Node>& level, const std::string& prefix, std::vector<std::string>* tags) {
        for (size_t i = 0; i < level.size(); ++i) {
            int k = 0;
            // Counts the earlier siblings of the same name; the count is the index in the path.
            for (size_t j = 0; j < i; ++j) k += level[j].name == level[i].name;
            std::string p = prefix + "/" + escape(level[i].name);
            // The first of several equal names goes without an index, and an empty name needs one
            // even when it is alone. Siblings "a", "a" and "" give "/a", "/a[1]" and "/[0]".
            if (k > 0 || level[i].name.empty()) p += "[" + std::to_string(k) + "]";
            paths_.push_back(p);
            for (size_t t = 0; t < level[i].tags.size(); ++t) {
                int same = 0;
                for (size_t u = 0; u < t; ++u) same += level[i].tags[u] == level[i].tags[t];
                // Tags are named by type and by their count among tags of that type. For the types
                // 5673, 5616, 5673 the endings are "@5673#0", "@5616#0" and "@5673#1".
                tags->push_back(p + "@" + std::to_string(level[i].tags[t]) + "#" + std::to_string(same));
            }
            collect_objects(level[i].children, p, tags);
        }
    }

    void frame(int f) { w_.StartObject(); w_.Key("frame"); w_.Int(f); w_.EndObject(); }
    // A time is written either as a frame, also a negative one, or as a fraction of a second. The
    // denominator starts at 1, since a load refuses 0.
    void time() {
        if (pick(0, 1)) frame(pick(-5, 60));
        else { w_.StartObject(); w_.Key("t"); w_.StartArray(); w_.Int(pick(-9, 99)); w_.Int(pick(1, 97)); w_.EndArray(); w_.EndObject(); }
    }
    // The third component is a whole number written as a real, so vectors also cover values such
    // as 2.0 that must not turn into integers.
    void vec() { w_.StartArray(); w_.Double(real()); w_.Double(real()); w_.Double(pick(-3, 3)); w_.EndArray(); }

    // Writes one parameter value of a random kind. Together the cases cover the spellings a value
    // can have in the text, so a new kind of value belongs here as well.
    void value(int depth) {
        // 14 and 15 both land in the default case, which makes a container twice as likely as any
        // other kind. Above depth 2 the range ends at 13, which stops the nesting: params(0) can
        // lead to containers three deep.
        switch (pick(0, depth > 2 ? 13 : 15)) {
            case 0: w_.Bool(pick(0, 1)); break;
            case 1: w_.Int(pick(-100000, 100000)); break;
            case 2: w_.Double(real()); break;
            case 3: w_.Double(pick(-4, 4)); break;   // a Float holding a whole number
            case 4: vec(); break;
            case 5: time(); break;
            // The second string holds a quote, a backslash, a line break, a tab and letters
            // outside ASCII, which have to survive the escaping in both directions.
            case 6: w_.String(pick(0, 1) ? "plain" : "quote \" back\\ ünï \n tab\t"); break;
            case 7: w_.StartObject(); w_.Key("file"); w_.String("caches/Cache 001"); w_.EndObject(); break;
            case 8:
                w_.StartObject(); w_.Key("link");
                // One link in six is null. The others may name an object or tag written further
                // down, so a link cannot be resolved while the objects are still being read.
                if (pick(0, 5) == 0) w_.Null(); else w_.String(paths_[pick(0, static_cast<int>(paths_.size()) - 1)].c_str());
                w_.EndObject();
                break;
            case 9:
                w_.StartObject(); w_.Key("inex"); w_.StartArray();
                for (int i = pick(0, 3); i > 0; --i) {
                    // Unlike a single link, an entry in this list is given a path each time. The
                    // same path may come up twice in one list.
                    w_.StartObject(); w_.Key("link"); w_.String(paths_[pick(0, static_cast<int>(paths_.size()) - 1)].c_str());
                    w_.Key("flags"); w_.Int(pick(0, 3)); w_.EndObject();
                }
                w_.EndArray(); w_.EndObject();
                break;
            case 10:
                w_.StartObject(); w_.Key("gradient"); w_.StartObject();
                w_.Key("interp"); w_.String(pick(0, 1) ? "linear" : "smooth");
                w_.Key("knots"); w_.StartArray();
                for (int i = pick(0, 3); i > 0; --i) {
                    // Positions are tenths picked independently, so knots can come out of order or
                    // share a position.
                    w_.StartObject(); w_.Key("pos"); w_.Double(pick(0, 10) / 10.0); w_.Key("col"); vec();
                    w_.Key("bias"); w_.Double(0.25); w_.EndObject();
                }
                w_.EndArray();
                // The alpha part is optional, so gradients with and without it are both covered.
                if (pick(0, 1)) {
                    w_.Key("alpha"); w_.StartObject(); w_.Key("knots"); w_.StartArray();
                    w_.StartObject(); w_.Key("pos"); w_.Double(0.5); w_.Key("bright"); w_.Double(0.3); w_.EndObject();
                    w_.EndArray(); w_.EndObject();
                }
                w_.EndObject(); w_.EndObject();
                break;
            case 11:
                w_.StartObject();
                w_.Key("data"); w_.Int(kCacheListTypeId);
                w_.Key("level"); w_.Int(1);
                w_.Key("hf"); w_.StartArray();
                // Custom data is a list of pairs of a token type and a value, read back in order
                // by the type itself. These three strings have to match what that type reads; the
                // refusal test shows a list it cannot read.
                for (const char* s : {"base", "Cache 002", "alt"}) { w_.StartArray(); w_.String("str"); w_.String(s); w_.EndArray(); }
                w_.EndArray();
                w_.EndObject();
                break;
            // An object with the key "i" spells out that the number is an integer.
            case 12: w_.StartObject(); w_.Key("i"); w_.Int(pick(-5, 5)); w_.EndObject(); break;
            // JSON has no literal for nan or infinity, so the "f" form takes them as strings. It
            // takes ordinary reals as well.
            case 13: w_.StartObject(); w_.Key("f"); pick(0, 1) ? w_.String(pick(0, 1) ? "nan" : "-inf") : w_.Double(real()); w_.EndObject(); break;
            default:
                w_.StartObject();
                if (pick(0, 1)) { w_.Key("id"); w_.Int(pick(1, 9)); }
                // params at depth + 1 leads back into value, and the growing depth is what ends
                // the recursion.
                w_.Key("container"); params(depth + 1); w_.EndObject();
                break;
        }
    }

    void params(int depth) {
        w_.StartObject();
        for (int i = pick(0, 5); i > 0; --i) {
            // i differs in each pass and the blocks of ten do not overlap: i = 3 gives 1030 to
            // 1039 and i = 2 gives 1020 to 1029. No key can come up twice in one container.
            w_.Key(std::to_string(1000 + 10 * i + pick(0, 9)).c_str());
            value(depth);
        }
        w_.EndObject();
    }

    void tracks() {
        w_.StartArray();
        for (int i = pick(0, 2); i > 0; --i) {
            // Chosen once per track, so the keys of one track hold values of the same kind.
            const int kind = pick(0, 2);
            w_.StartObject();
            // i keeps the parameters of one node's tracks apart, as a second track for a parameter
            // is refused. The ids from 2000 also stay clear of those params writes, which end at
            // 1059, so a key's type cannot clash with a stored value.
            w_.Key("param"); w_.Int(2000 + i);
            w_.Key("interp"); w_.String(pick(0, 1) ? "linear" : "step");
            w_.Key("keys"); w_.StartArray();
            for (int k = pick(1, 4); k > 0; --k) {
                w_.StartObject();
                // Frames are drawn without order and may repeat, so the scenes include tracks
                // whose keys are not given in order of time.
                w_.Key("frame"); w_.Int(pick(0, 50));
                w_.Key("value");
                if (kind == 0) w_.Double(real());
                else if (kind == 1) vec();
                else w_.Int(pick(0, 9));
                // One key in four carries its own interp next to the track's.
                if (pick(0, 3) == 0) { w_.Key("interp"); w_.String("step"); }
                w_.EndObject();
            }
            w_.EndArray();
            w_.EndObject();
        }
        w_.EndArray();
    }

    // Writes one planned object with its data, tags, children and cache. Values are drawn while
    // writing, so moving a pick changes the rest of the scene a seed stands for.
    void write(const Node& n, bool counted) {
        w_.StartObject();
        w_.Key("name"); w_.String(n.name.c_str());
        w_.Key("type");
        if (n.type == 0) w_.String("null");
        else if (n.type == 1) w_.String("light");
        else if (n.type == 2) w_.String("camera");
        else w_.Int(n.type);
        // A quarter of the objects get a position, rotation and scale, a quarter a matrix with
        // some of its rows left out, and the other half no transform at all.
        switch (pick(0, 3)) {
            case 0:
                w_.Key("psr"); w_.StartObject(); w_.Key("pos"); vec(); w_.Key("rot"); vec(); w_.Key("scale");
                w_.StartArray(); w_.Double(2); w_.Double(1); w_.Double(0.5); w_.EndArray(); w_.EndObject();
                break;
            case 1:
                w_.Key("matrix"); w_.StartObject(); w_.Key("off"); vec(); w_.Key("v1"); vec(); w_.EndObject();
                break;
            default: break;
        }
        if (pick(0, 3) == 0) { w_.Key("enabled"); w_.Bool(false); }
        if (pick(0, 3) == 0) { w_.Key("render_mode"); w_.Int(pick(0, 2)); }
        if (pick(0, 5) == 0) { w_.Key("uip"); w_.Int(pick(-3, 3)); }
        if (pick(0, 3) == 0) { w_.Key("bits"); w_.Int(512); }
        // Lights write a params member of their own further down; writing one here too would put
        // the key into the object twice. Cameras go without.
        if (n.type != 1 && n.type != 2) { w_.Key("params"); params(0); }
        w_.Key("tracks"); tracks();
        if (pick(0, 2) == 0) {
            w_.Key("anim"); w_.StartObject(); w_.Key("keys"); w_.StartArray();
            for (int k = pick(1, 3); k > 0; --k) {
                w_.StartObject(); w_.Key("frame"); w_.Int(pick(0, 40));
                if (pick(0, 1)) { w_.Key("pos"); vec(); w_.Key("rot"); vec(); }
                else {   // a rotated, scaled, unsheared matrix
                    w_.Key("matrix"); w_.StartObject();
                    w_.Key("off"); vec();
                    // The three axes are perpendicular, with the lengths 2, 1 and 3. Random rows
                    // would nearly always be sheared, and a transform key with shear or with an
                    // axis of length zero is refused.
                    w_.Key("v1"); w_.StartArray(); w_.Double(0); w_.Double(2); w_.Double(0); w_.EndArray();
                    w_.Key("v2"); w_.StartArray(); w_.Double(-1); w_.Double(0); w_.Double(0); w_.EndArray();
                    w_.Key("v3"); w_.StartArray(); w_.Double(0); w_.Double(0); w_.Double(3); w_.EndArray();
                    w_.EndObject();
                }
                w_.EndObject();
            }
            w_.EndArray(); w_.EndObject();
        }
        // The counts are drawn ahead of the tags because these need them: a uvw list has one entry
        // per polygon and a weight list one per point. At least 3 points leave enough for a
        // triangle.
        const int points = n.type == 5100 ? pick(3, 8) : 0;
        const int polys = n.type == 5100 ? pick(0, 5) : 0;
        if (n.type == 5100) {
            w_.Key("points"); w_.StartArray();
            for (int i = 0; i < points; ++i) vec();
            w_.EndArray();
            w_.Key("polygons"); w_.StartArray();
            for (int i = 0; i < polys; ++i) {
                w_.StartArray();
                // Three or four corners, each an existing point. A corner may repeat, so
                // degenerate polygons are part of the test.
                for (int k = pick(3, 4); k > 0; --k) w_.Int(pick(0, points - 1));
                w_.EndArray();
            }
            w_.EndArray();
        }
        if (n.type == 5109) {
            w_.Key("particles"); w_.StartArray();
            for (int s = pick(0, 2); s > 0; --s) {
                // One count for pos, vel, age and flags, since a load refuses arrays of unequal
                // length. It may be 0, which gives a set without particles.
                const int count = pick(0, 5);
                w_.StartObject();
                w_.Key("frame"); w_.Int(pick(0, 30));
                w_.Key("pos"); w_.StartArray(); for (int i = 0; i < count; ++i) vec(); w_.EndArray();
                if (pick(0, 1)) { w_.Key("vel"); w_.StartArray(); for (int i = 0; i < count; ++i) vec(); w_.EndArray(); }
                if (pick(0, 1)) { w_.Key("age"); w_.StartArray(); for (int i = 0; i < count; ++i) w_.Double(real()); w_.EndArray(); }
                if (pick(0, 1)) { w_.Key("flags"); w_.StartArray(); for (int i = 0; i < count; ++i) w_.Int(pick(0, 3)); w_.EndArray(); }
                w_.EndObject();
            }
            w_.EndArray();
        }
        if (n.type == 1) {
            w_.Key("light"); w_.StartObject(); w_.Key("kind"); w_.String("distant"); w_.Key("intensity"); w_.Double(real()); w_.EndObject();
            // Stands in for the params skipped above, with an empty list as its one value.
            w_.Key("params"); w_.StartObject(); w_.Key("100000"); w_.StartObject(); w_.Key("inex"); w_.StartArray(); w_.EndArray(); w_.EndObject(); w_.EndObject();
        }
        if (n.type == 2) { w_.Key("camera"); w_.StartObject(); w_.Key("focal"); w_.Double(50); w_.EndObject(); }
        w_.Key("tags"); w_.StartArray();
        for (int t : n.tags) {
            w_.StartObject();
            w_.Key("type"); w_.Int(t);
            // Half of the tags are written without a name, and the named ones share two names.
            if (pick(0, 1)) { w_.Key("name"); w_.String(pick(0, 1) ? "tag" : "Fire source"); }
            w_.Key("params"); params(0);
            w_.Key("tracks"); tracks();
            if (t == 5673) {
                w_.Key("selection"); w_.StartArray();
                // Both ends of a range belong to it, and the ranges may overlap, such as 0 to 3
                // and 2 to 5. They are merged on reading, and the merged form is what the two
                // documents are compared by.
                for (int i = pick(0, 3); i > 0; --i) { const int a = pick(0, 20); w_.StartArray(); w_.Int(a); w_.Int(a + pick(0, 4)); w_.EndArray(); }
                w_.EndArray();
            }
            if (t == 5671) {
                w_.Key("uvw"); w_.StartArray();
                // Four corners for every polygon, also where the polygon was written as a
                // triangle.
                for (int i = 0; i < polys; ++i) { w_.StartArray(); for (int k = 0; k < 4; ++k) vec(); w_.EndArray(); }
                w_.EndArray();
            }
            if (t == 5682) {
                w_.Key("weights"); w_.StartArray();
                // Weights are kept in single precision. Multiples of 1/64 up to 100/64 = 1.5625
                // are exact there, so nothing is lost to rounding.
                for (int i = 0; i < points; ++i) w_.Double(pick(0, 100) / 64.0);
                w_.EndArray();
            }
            if (t == 5616) { w_.Key("material"); w_.String("Smoke"); }
            w_.EndObject();
        }
        w_.EndArray();
        w_.Key("children"); w_.StartArray();
        for (const Node& c : n.children) write(c, counted);
        w_.EndArray();
        // The cache is written like any other object, but its paths were not collected. Links
        // inside it can therefore point out of the cache, while none points in.
        if (!n.cache.empty()) { w_.Key("cache"); write(n.cache[0], false); }
        w_.EndObject();
    }

    std::mt19937 rng_;
    int fps_ = 24;
    std::vector<Node> top_;
    // Objects outside caches come first, object_count_ of them, followed by the tags on them.
    std::vector<std::string> paths_;
    int object_count_ = 0;
    rapidjson::StringBuffer buf_;
    // The writer keeps a pointer to buf_, so buf_ is declared before it and outlives it.
    rapidjson::Writer<rapidjson::StringBuffer> w_{buf_};
};

// Loads a random scene, saves it, loads the result and requires equal trees and equal texts. The
// first text is not compared with the generated JSON, since one value can be spelled in several
// ways.
TEST_F(SceneFileTest, RandomScenesSurviveSaveAndLoad) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        // The seed appears with any failure and is enough to build the same scene again.
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string json = RandomScene(seed).make();
        BaseDocument* first = load(json);
        ASSERT_NE(first, nullptr) << json;
        const std::string text = save(first);
        BaseDocument* second = load(text);
        ASSERT_NE(second, nullptr) << text;
        expect_same_document(first, second);
        ASSERT_EQ(save(second), text);
        // Evaluated at some frame both move alike.
        set_frame(first, 17);
        set_frame(second, 17);
        for (BaseObject* a = first->GetFirstObject(), *b = second->GetFirstObject(); a && b; a = a->GetNext(), b = b->GetNext())
            EXPECT_EQ(a->GetMg(), b->GetMg());
        // Releases both documents, so forty scenes do not pile up. first and second are dangling
        // from here on.
        nbx::host::kill_all_documents();
    }
}

// ---- refusals --------------------------------------------------------------------------

struct Refusal {
    const char* what;
    // Null for the nesting case, whose text the test builds itself.
    const char* json;
    const char* path;      // the JSON path the error names
    const char* message;   // part of the error text
};

TEST_F(SceneFileTest, MalformedScenesAreRefusedNamingTheJsonPath) {
    // Most paths end in a colon, so "/objects/0/params/1:" does not match an error reported
    // deeper, at "/objects/0/params/1/data:". The nesting case has none because the exact level
    // where reading stops is left open. For the point index, one point allows just index 0, so the
    // 1 at "/polygons/0/2" is out of range.
    const Refusal cases[] = {
        {"unknown object type", R"({"format":"nbxscene","version":1,"objects":[{"type":"null"},{"type":424242}]})",
         "/objects/1/type:", "unknown object type 424242"},
        {"tag type as object", R"({"format":"nbxscene","version":1,"objects":[{"type":1023165}]})",
         "/objects/0/type:", "not an object type"},
        {"unknown tag type", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","tags":[{"type":77}]}]})",
         "/objects/0/tags/0/type:", "unknown tag type 77"},
        {"unknown render effect", R"({"format":"nbxscene","version":1,"render_data":[{"video_posts":[{"type":5}]}]})",
         "/render_data/0/video_posts/0/type:", "unknown render effect"},
        {"bad link", R"({"format":"nbxscene","version":1,"objects":[{"name":"A","type":"null","params":{"7":{"link":"/A/B"}}}]})",
         "/objects/0/params/7/link:", "no object \"B\""},
        {"bad tag link", R"({"format":"nbxscene","version":1,"objects":[{"name":"A","type":"null","params":{"7":{"link":"/A@5673#0"}}}]})",
         "/objects/0/params/7/link:", "no such tag"},
        {"link syntax", R"({"format":"nbxscene","version":1,"document":{"active_object":"A"},"objects":[{"name":"A","type":"null"}]})",
         "/document/active_object:", "starts with '/'"},
        {"sheared matrix key", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","anim":{"keys":[{"frame":0},{"frame":9,"matrix":{"v1":[1,0,0],"v2":[1,1,0]}}]}}]})",
         "/objects/0/anim/keys/1/matrix:", "sheared"},
        {"flat matrix key", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","anim":{"keys":[{"frame":0,"matrix":{"v3":[0,0,0]}}]}}]})",
         "/objects/0/anim/keys/0/matrix:", "zero"},
        {"wrong value type", R"({"format":"nbxscene","version":1,"document":{"fps":"25"}})",
         "/document/fps:", "expected an integer"},
        {"wrong vector", R"({"format":"nbxscene","version":1,"objects":[{"type":5100,"points":[[0,0,0],[1,1]]}]})",
         "/objects/0/points/1:", "[x, y, z]"},
        {"key type against the parameter", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","params":{"3":true},"tracks":[{"param":3,"keys":[{"frame":0,"value":[1,2,3]}]}]}]})",
         "/objects/0/tracks/0/keys/0/value:", "differs"},
        {"point index", R"({"format":"nbxscene","version":1,"objects":[{"type":5100,"points":[[0,0,0]],"polygons":[[0,0,1]]}]})",
         "/objects/0/polygons/0/2:", "out of range"},
        {"uvw count", R"({"format":"nbxscene","version":1,"objects":[{"type":5100,"points":[[0,0,0]],"polygons":[[0,0,0]],"tags":[{"type":5671,"uvw":[]}]}]})",
         "/objects/0/tags/0/uvw:", "0 entries for 1 polygons"},
        {"particle arrays", R"({"format":"nbxscene","version":1,"objects":[{"type":5109,"particles":[{"frame":0,"pos":[[0,0,0]],"age":[1,2]}]}]})",
         "/objects/0/particles/0/age:", "2 entries for 1 particles"},
        {"geometry on a null", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","points":[]}]})",
         "/objects/0/points:", "only polygon objects"},
        {"unknown key", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","parms":{}}]})",
         "/objects/0/parms:", "unknown key"},
        {"unknown custom data", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","params":{"1":{"data":5555,"hf":[]}}}]})",
         "/objects/0/params/1/data:", "unknown custom data type 5555"},
        {"unreadable custom data", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","params":{"1":{"data":1024587,"level":1,"hf":[["str","a"],["i32",1]]}}}]})",
         "/objects/0/params/1:", "could not read"},
        {"second track", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","tracks":[{"param":1},{"param":1}]}]})",
         "/objects/0/tracks/1/param:", "second track"},
        {"integer range", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","params":{"1":4294967296}}]})",
         "/objects/0/params/1:", "out of range"},
        {"parameter id", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","params":{"x1":1}}]})",
         "/objects/0/params/x1:", "decimal integer"},
        {"not a scene", R"({"format":"other","version":1})", "/format:", "not a scene file"},
        {"newer version", R"({"format":"nbxscene","version":2})", "/version:", "unsupported version"},
        {"truncated", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","params":{"1":[1,2)",
         "/objects/0/params/1/2:", "JSON syntax error"},
        {"number range", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","params":{"4":[1,1e999,0]}}]})",
         "/objects/0/params/4/1:", "too big"},
        {"nesting", nullptr, "/objects/0/children/0", "nested too deeply"},
        // The system would read a path only up to a NUL: another file.
        {"NUL in the document's folder", R"({"format":"nbxscene","version":1,"document":{"path":"a\u0000b"}})",
         "/document/path:", "a path cannot hold a NUL character"},
        {"NUL in a file name", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","params":{"5":{"file":"s\u0000.bcf"}}}]})",
         "/objects/0/params/5/file:", "a path cannot hold a NUL character"},
        {"NUL in a stored file name", R"({"format":"nbxscene","version":1,"objects":[{"type":"null","params":{"1":{"data":1024587,"level":1,"hf":[["file","a\u0000"]]}}}]})",
         "/objects/0/params/1/hf/0/1:", "a path cannot hold a NUL character"},
    };
    for (const Refusal& c : cases) {
        // A std::string must not be built from a null pointer, so the nesting case starts empty
        // and is filled below.
        std::string json = c.json ? c.json : "";
        if (!c.json) {
            std::string open, close;
            // 300 objects inside each other, each adding an object and an array, so the text nests
            // 600 levels beyond the outer ones. The closing brackets are gathered in step to keep
            // the text well formed: the depth has to be its one mistake.
            for (int i = 0; i < 300; ++i) {
                open += R"({"type":"null","children":[)";
                close += "]}";
            }
            json = R"({"format":"nbxscene","version":1,"objects":[)" + open + close + "]}";
        }
        const std::string error = load_error(json);
        // Path and message are looked for separately, so the wording between them may change
        // without touching the table.
        EXPECT_NE(error.find(c.path), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

// Every place a scene holds a time refuses one the host cannot take: a
// denominator of 0 (or below 1, or with a fraction: the host's frame of a
// time divides by the denominator's whole part), a value that is not a
// finite number, a frame the host cannot count in 32 bits.
TEST_F(SceneFileTest, TimesTheHostCannotTakeAreRefusedNamingTheJsonPath) {
    const std::string head = R"({"format":"nbxscene","version":1,)";
    // These beginnings leave their braces open, and each case closes them itself. doc25 sets 25
    // frames per second ahead of the time under test, null starts an object of type null.
    const std::string doc25 = head + R"("document":{"fps":25,)";
    const std::string null = head + R"("objects":[{"type":"null",)";
    // The limit is a frame in 32 bits. 85899346 seconds at 25 frames per second are frame
    // 2147483650, just past 2147483647. 2147484 seconds at 1000 are frame 2147484000, and there
    // fps stands after the parameter, so the check cannot depend on the order of the keys. The
    // render setting gives no rate: 1e10 seconds become 3e11 frames, at 30 per second.
    const struct {
        const char* what;
        std::string json;
        const char* path;      // where the error text starts
        const char* message;   // part of it
    } cases[] = {
        {"zero denominator", doc25 + R"("max":{"t":[1,0]}}})", "/document/max/t/1:",
         "a denominator is a whole number from 1 to 9007199254740992, not 0"},
        {"huge frame", doc25 + R"("max":{"frame":1e300}}})", "/document/max:",
         "frame 1e+300 at 25 frames per second is out of range (a time is a frame from -2147483648 to 2147483647)"},
        {"frame past the range", doc25 + R"("min":{"frame":-2147483649}}})", "/document/min:", "frame -2147483649"},
        {"seconds past the range", doc25 + R"("time":{"t":[85899346,1]}}})", "/document/time:", "frame 2147483650"},
        {"not a number", doc25 + R"("time":{"frame":"nan"}}})", "/document/time/frame:", "not a finite number (nan)"},
        {"infinite numerator", doc25 + R"("preview":[{"frame":0},{"t":["inf",1]}]}})", "/document/preview/1/t/0:",
         "(inf)"},
        {"fractional denominator", doc25 + R"("preview":[{"t":[1,2.5]},{"frame":0}]}})", "/document/preview/0/t/1:",
         "not 2.5"},
        {"denominator below 1", doc25 + R"("max":{"t":[1,0.5]}}})", "/document/max/t/1:", "not 0.5"},
        {"negative denominator", doc25 + R"("max":{"t":[-1,-25]}}})", "/document/max/t/1:", "not -25"},
        {"document parameter at the document's rate", head + R"("document":{"params":{"7":{"t":[2147484,1]}},"fps":1000}})",
         "/document/params/7:", "frame 2147484000 at 1000 frames per second"},
        {"parameter", null + R"("params":{"5":{"t":[3,0]}}}]})", "/objects/0/params/5/t/1:", "not 0"},
        {"sub-container", null + R"("params":{"5":{"container":{"2":{"frame":"-inf"}}}}}]})",
         "/objects/0/params/5/container/2/frame:", "not a finite number"},
        {"track key", null + R"("params":{"3":1.0},"tracks":[{"param":3,"keys":[{"frame":1e10,"value":2.0}]}]}]})",
         "/objects/0/tracks/0/keys/0:", "frame 1e+10"},
        {"transform key", null + R"("anim":{"keys":[{"t":[1,0],"pos":[0,0,0]}]}}]})", "/objects/0/anim/keys/0/t/1:",
         "not 0"},
        {"particle set", head + R"("objects":[{"type":5109,"particles":[{"frame":3e9,"pos":[]}]}]})",
         "/objects/0/particles/0:", "frame 3e+09"},
        {"render setting", head + R"("render_data":[{"params":{"5018":{"t":[1e10,1]}}}]})", "/render_data/0/params/5018:",
         "frame 3e+11"},
        {"world preference", head + R"("world_prefs":{"9":{"frame":"nan"}}})", "/world_prefs/9/frame:",
         "not a finite number"},
    };
    for (const auto& c : cases) {
        const std::string error = load_error(c.json);
        // Stricter than the table of malformed scenes above: the error text has to begin with the
        // path.
        EXPECT_EQ(error.find(c.path), 0u) << c.what << ": " << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
    // The ends of the range, fractions of frames and of seconds are times.
    BaseDocument* doc = load(doc25 + R"("min":{"frame":-2147483648},"max":{"t":[85899345,1]},"time":{"frame":5.5},)"
                                     R"("preview":[{"t":[1,3]},{"t":[-7,1000000]}]}})");
    ASSERT_NE(doc, nullptr);
    // 85899345 seconds times 25 are 2147483625, the last whole second that still fits. One second
    // more is refused above.
    EXPECT_EQ(doc->GetMaxTime().GetFrame(25), 2147483625);
    EXPECT_EQ(doc->GetMinTime().GetFrame(25), -2147483648);
}

// A byte-order mark before the text, as some editors write one, is no
// syntax error; an error after it counts the file's own bytes.
TEST_F(SceneFileTest, AByteOrderMarkIsSkipped) {
    const std::string bom = "\xEF\xBB\xBF";
    BaseDocument* doc = load(bom + R"({"format":"nbxscene","version":1,"objects":[{"name":"A","type":"null"}]})");
    ASSERT_NE(doc, nullptr);
    EXPECT_NE(object(doc, "/A"), nullptr);
    // The second comma in a row is the mistake. Before it come 3 bytes of the mark, 22 of the
    // first line with its line break and 13 of the second line, which makes 38. Without counting
    // the mark it would be 35.
    const std::string error = load_error(bom + "{\"format\":\"nbxscene\",\n \"version\":1,,}");
    EXPECT_NE(error.find("at line 2 (byte 38)"), std::string::npos) << error;
    // Only at the start.
    EXPECT_NE(load_error(" " + bom + "{}").find("JSON syntax error"), std::string::npos);
}

TEST_F(SceneFileTest, TagDataOfPolygonObjects) {
    BaseDocument* doc = load(R"({"format":"nbxscene","version":1,"objects":[{"name":"P","type":5100,
        "points":[[0,0,0],[1,0,0],[1,1,0],[0,1,0]], "polygons":[[0,1,2,3],[0,1,2]],
        "tags":[{"type":5673,"selection":[[10,10],[0,3],[2,5]]},
                {"type":5671,"uvw":[[[0,0,0],[1,0,0],[1,1,0],[0,1,0]],[[0,0,0],[1,0,0],[1,1,0],[1,1,0]]]},
                {"type":5682,"weights":[0.25,0.5,1,0]},
                {"type":5616,"name":"tex","material":"Smoke","params":{"1000":1}}]}]})");
    ASSERT_NE(doc, nullptr);
    auto* p = static_cast<PolygonObject*>(object(doc, "/P"));
    EXPECT_EQ(p->GetPolygonR()[1], CPolygon(0, 1, 2, 2));   // a triangle repeats c
    const BaseSelect* sel = static_cast<SelectionTag*>(p->GetTag(Tpolygonselection))->GetBaseSelect();
    Int32 a = -1, b = -1;
    // The selection was given as 10 to 10, 0 to 3 and 2 to 5. It comes back sorted and merged as
    // two ranges, 0 to 5 and 10 to 10, and both ends belong to a range.
    ASSERT_TRUE(sel->GetRange(0, INT32_MAX, &a, &b));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 5);   // overlapping ranges merge
    ASSERT_TRUE(sel->GetRange(1, INT32_MAX, &a, &b));
    EXPECT_EQ(a, 10);
    EXPECT_EQ(b, 10);
    // There are just two ranges after merging, so index 2 has nothing to return.
    EXPECT_FALSE(sel->GetRange(2, INT32_MAX, &a, &b));
    EXPECT_FALSE(sel->GetRange(1, 8, &a, &b));   // beyond the first 8 elements
    ASSERT_TRUE(sel->GetRange(0, 3, &a, &b));
    // A limit of 3 covers the elements 0 to 2, so the range 0 to 5 is cut off at 2.
    EXPECT_EQ(b, 2);
    const UVWStruct uvw = static_cast<UVWTag*>(p->GetTag(Tuvw))->Get(1);
    EXPECT_EQ(uvw.d, Vector(1, 1, 0));
    // There are two polygons, so index 2 lies past the end and gives an empty entry.
    EXPECT_EQ(static_cast<UVWTag*>(p->GetTag(Tuvw))->Get(2), UVWStruct{});
    EXPECT_EQ(static_cast<VertexMapTag*>(p->GetTag(Tvertexmap))->GetDataAddressR()[1], 0.5f);
    EXPECT_EQ(static_cast<TextureTag*>(tag(doc, "/P@tex"))->GetMaterialName(), String("Smoke"));
    // The points span 0 to 1 in x and y and are flat in z. That makes half the size (0.5, 0.5, 0),
    // and the centre falls on the same numbers.
    EXPECT_EQ(p->GetRad(), Vector(0.5, 0.5, 0));
    EXPECT_EQ(p->GetMp(), Vector(0.5, 0.5, 0));
}

// A number for a single-precision slot (a vertex map's weight here; the
// f32 token of a custom data type reads through the same rule) is its text
// rounded to single precision once, and in range when that is a finite
// float: the largest float's shortest text, 3.4028235e38, lies above it and
// rounds to it, as does every number below half a unit in its last place
// above it; from there on a number rounds to infinity and is refused.
// Rounded through a double, a text beside the midpoint of two floats whose
// double is that midpoint went to the wrong one. Of every float's shortest
// text (all of them read once through this reader) only that of 0x15ae43fd
// and its negative did, and "-0", which read as the integer 0.
TEST_F(SceneFileTest, SingleNumbersReadAsTheirTextRoundsInSinglePrecision) {
    const float kMax = std::numeric_limits<float>::max();
    // Worked for 1152921573326323713, which is 2^60 + 2^36 + 1. Floats are 2^37 apart there, so it
    // lies one above a midpoint and rounds up to 2^60 + 2^37, or 0x1.000002p60. Doubles are 256
    // apart, so going through one drops the 1, leaves the midpoint and rounds to even, down to
    // 2^60.
    const struct {
        const char* text;
        float weight;   // NaN: refused
    } cases[] = {
        {"3.4028235e38", kMax},
        {"-3.4028235e38", -kMax},
        {"3.4028234663852886e38", kMax},
        {"3.4028235677973362e38", kMax},     // the last double below half way to 2^128
        {"-3.4028235677973362e38", -kMax},
        {"1e-46", 0.0f},
        {"1.401298464324817e-45", std::numeric_limits<float>::denorm_min()},
        // Below half way, though its double is half way.
        {"3.4028235677973366e38", kMax},
        {"-3.402823567797336616375393954581425684479e38", -kMax},
        {"3.40282356779733661637539395458142568448e38", NAN},   // half way: rounds to even, 2^128
        {"-3.40282356779733661637539395458142568448e38", NAN},
        {"3.5e38", NAN},
        {"1.7976931348623157e308", NAN},
        // Beside a midpoint that is their double.
        {"7.038531e-26", std::bit_cast<float>(0x15ae43fdu)},
        {"-7.038531e-26", std::bit_cast<float>(0x95ae43fdu)},
        {"7.038530691851209e-26", std::bit_cast<float>(0x15ae43fdu)},
        {"1.00000005960464477539062500000000001", std::nextafter(1.0f, 2.0f)},
        {"1.000000059604644775390625", 1.0f},   // the midpoint itself: to even
        {"7.006492321624085354618647916449580656402e-46", std::numeric_limits<float>::denorm_min()},
        {"7.0064923216240853546e-46", 0.0f},
        {"1152921573326323713", 0x1.000002p60f},   // a whole number: its double is 2^60 + 2^36
        {"-0", -0.0f},                            // the shortest text of -0: a whole number too
        {"-0.0", -0.0f},
    };
    for (const auto& c : cases) {
        // The text goes into the JSON unchanged. Passing through a number first would already
        // round away the digits the case is about.
        const std::string json = std::string(R"({"format":"nbxscene","version":1,"objects":[{"name":"P","type":5100,
            "points":[[0,0,0]],"polygons":[],"tags":[{"type":5682,"weights":[)") + c.text + "]}]}]}";
        // NaN marks a refusal because no accepted case expects it. It needs isnan, as NaN does not
        // compare equal to itself.
        if (std::isnan(c.weight)) {
            const std::string error = load_error(json);
            EXPECT_NE(error.find("/objects/0/tags/0/weights/0: out of the Float32 range"), std::string::npos)
                << c.text << ": " << error;
            continue;
        }
        BaseDocument* doc = load(json);
        EXPECT_NE(doc, nullptr) << c.text;
        // A failed load skips to the next case, so one bad number does not hide the results of the
        // others.
        if (!doc) continue;
        const Float32 w = static_cast<VertexMapTag*>(object(doc, "/P")->GetTag(Tvertexmap))->GetDataAddressR()[0];
        // The bits are compared because -0.0f == 0.0f is true, and the sign of a zero is part of
        // what is tested.
        EXPECT_EQ(std::bit_cast<uint32_t>(w), std::bit_cast<uint32_t>(c.weight)) << c.text << " read as " << w;
        // The weight also has to come back from the text a save writes for it, not just from the
        // text given here.
        BaseDocument* back = load(save(doc));
        ASSERT_NE(back, nullptr) << c.text;
        EXPECT_EQ(static_cast<VertexMapTag*>(object(back, "/P")->GetTag(Tvertexmap))->GetDataAddressR()[0], w);
    }
}

TEST_F(SceneFileTest, TagsWithoutTheirDataSaveAsTheyOpened) {
    // A UVW tag or a vertex map given no data holds none: saved with an
    // empty list, the scene would not open again (one entry per polygon or
    // point).
    BaseDocument* doc = load(R"({"format":"nbxscene","version":1,"objects":[{"name":"P","type":5100,
        "points":[[0,0,0],[1,0,0],[1,1,0]], "polygons":[[0,1,2]],
        "tags":[{"type":5671},{"type":5682}]}]})");
    ASSERT_NE(doc, nullptr);
    // With one polygon and three points, an empty uvw list would be 0 entries for 1 polygon, which
    // a load refuses. The save has to leave the data out altogether.
    const std::string text = save(doc);
    BaseDocument* back = load(text);
    ASSERT_NE(back, nullptr) << text;
    EXPECT_EQ(save(back), text);
}

// Numbers convert exactly, whatever their spelling: long runs of zero
// digits, denormals.
TEST_F(SceneFileTest, NumbersReadExactly) {
    // Long enough that a reader which gathers digits in a fixed number of places would lose the
    // value: a point, 300 zeros and a 1 make 1e-301.
    const std::string zeros(300, '0');
    BaseDocument* doc = load(R"({"format":"nbxscene","version":1,"objects":[{"name":"N","type":"null","params":{)"
                             R"("1":[-0.)" + zeros + R"(, 0.)" + zeros + R"(1, 1.)" + zeros + R"(],)"
                             R"("2":4.9406564584124654e-324, "3":0.1, "5":{"f":"-inf"}}}]})");
    ASSERT_NE(doc, nullptr);
    const BaseContainer* bc = object(doc, "/N")->GetDataInstance();
    const Vector v = bc->GetVector(1);
    EXPECT_EQ(v.x, 0.0);
    // -0.0 equals 0.0, so the line above would pass without the sign.
    EXPECT_TRUE(std::signbit(v.x));
    EXPECT_EQ(v.y, 1e-301);
    EXPECT_EQ(v.z, 1.0);
    // The smallest double above zero; a reader that flushed such numbers to zero would fail here.
    EXPECT_EQ(bc->GetFloat(2), 4.9406564584124654e-324);
    EXPECT_EQ(bc->GetFloat(3), 0.1);
    EXPECT_EQ(bc->GetFloat(5), -INFINITY);
    BaseDocument* back = load(save(doc));
    ASSERT_NE(back, nullptr);
    expect_same_document(doc, back);
}

// A number is saved in the shortest text that reads back as the same
// double, so a saved scene holds what the document held: a double a float
// holds exactly (plug-ins compute many values in float) keeps the digits
// that tell it from its neighbours, a value typed as 0.1 stays 0.1, a whole
// number stays a real, and the extremes of both precisions come back, as
// does the sign of a zero however it was written.
TEST_F(SceneFileTest, NumbersAreSavedInTheShortestTextThatReadsBackTheSameDouble) {
    // The table also fixes where the notation changes: 0.00009999999747378752 and
    // 123456789012345680000.0 are written out, while 1e-7 and 1e21 take an exponent.
    // 0.10000000149011612 is the double nearest in text to the float 0.1f and must not be
    // shortened to 0.1.
    const struct {
        double value;
        const char* written;
        const char* typed = nullptr;   // the text read, when not the system's shortest
    } cases[] = {
        {0.10000000149011612, "0.10000000149011612"},
        {1.6666666269302368, "1.6666666269302368"},
        {0.30000001192092896, "0.30000001192092896"},
        {9.999999747378752e-05, "0.00009999999747378752"},
        {5999.99951171875, "5999.99951171875"},
        {2.0, "2.0"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {-0.7, "-0.7"},
        {0.1234567890123, "0.1234567890123"},
        {1e-300, "1e-300"},
        {1e-7, "1e-7"},
        {123456789012345680000.0, "123456789012345680000.0"},
        {1e21, "1e21"},
        {3.4028234663852886e+38, "3.4028234663852886e38"},
        {-3.4028234663852886e+38, "-3.4028234663852886e38"},
        {1.1754943508222875e-38, "1.1754943508222875e-38"},
        {1.401298464324817e-45, "1.401298464324817e-45"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {4.9406564584124654e-324, "5e-324"},
        {-0.0, "-0.0"},
        // A whole -0 (the integer 0 to the JSON tree) in a slot for a real.
        {-0.0, "-0.0", R"({"f": -0})"},
    };
    std::string params;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // As the system's own shortest text gives the double, marked as a real.
        char text[32];
        // to_chars without a format gives the shortest text that reads back as the same double. It
        // writes no terminating NUL, so the string is built from the start and the end it returns.
        // 32 characters are ample, as such a text takes at most 24.
        std::string typed(text, std::to_chars(text, text + sizeof text, cases[i].value).ptr);
        // 2.0 comes out as "2", which would be read as an integer parameter. The ".0" keeps it a
        // real.
        if (typed.find_first_of(".e") == std::string::npos) typed += ".0";
        if (cases[i].typed) typed = cases[i].typed;
        // The keys count from 1, in table order, and the checks below find each case again by i +
        // 1.
        params += (i ? ", \"" : "\"") + std::to_string(i + 1) + "\": " + typed;
    }
    // The same numbers as a vector's components, each once.
    params += R"(, "100": [0.30000001192092896, -0.699999988079071, 9.999999747378752e-05])";
    BaseDocument* doc = load(R"({"format":"nbxscene","version":1,"objects":[{"name":"N","type":"null","params":{)" +
                             params + "}}]}");
    ASSERT_NE(doc, nullptr);
    const std::string text = save(doc);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The quote before the key keeps 1 from matching in 11, and the comma after the number
        // keeps a text from matching the start of a longer one. The last case has a comma as well
        // because parameter 100 follows it.
        const std::string written = '"' + std::to_string(i + 1) + "\": " + cases[i].written + ',';
        EXPECT_NE(text.find(written), std::string::npos) << written << "\n" << text;
    }
    EXPECT_NE(text.find(R"("100": [0.30000001192092896,-0.699999988079071,0.00009999999747378752])"), std::string::npos)
        << text;
    BaseDocument* back = load(text);
    ASSERT_NE(back, nullptr);
    const BaseContainer* b = object(back, "/N")->GetDataInstance();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Int32 id = static_cast<Int32>(i + 1);
        // Reading the value as a float might hide a change of type, so the type is asserted first:
        // 2.0 has to come back as a real.
        ASSERT_EQ(b->GetData(id).GetType(), DA_REAL) << id;
        // Compared bit by bit so that -0.0 and 0.0 differ.
        EXPECT_EQ(std::bit_cast<uint64_t>(b->GetFloat(id)), std::bit_cast<uint64_t>(cases[i].value))
            << cases[i].written << " read back as " << b->GetFloat(id);
    }
    const Vector v = b->GetVector(100);
    EXPECT_EQ(v.x, 0.30000001192092896);
    EXPECT_EQ(v.y, -0.699999988079071);
    EXPECT_EQ(v.z, 9.999999747378752e-05);
    EXPECT_EQ(save(back), text);
}

TEST_F(SceneFileTest, EveryCutOfTheExampleIsRefusedCleanly) {
    const std::string text = read_text(data_file("campfire.json"));
    ASSERT_FALSE(text.empty());
    size_t refused = 0;
    // Cuts at every seventh byte, beginning with the empty text. The bound leaves out cuts that
    // lack just the last byte or two, because without a closing line break alone the scene would
    // still be complete.
    for (size_t n = 0; n + 2 < text.size(); n += 7) {
        const std::string cut = text.substr(0, n);
        nbx::host::SceneError error;
        // The text is passed in memory; the file name is there for the error message, and no such
        // file exists.
        BaseDocument* doc = nbx::host::load_scene(cut, Filename("cut.json"), &error);
        ASSERT_EQ(doc, nullptr) << n;
        // rfind with position 0 looks at the start of the text and nowhere else. Each error has to
        // begin with the file's name followed by a JSON path.
        EXPECT_EQ(error.text.rfind("cut.json: /", 0), 0u) << error.text;
        ++refused;
    }
    // Guards against a loop that hardly ran: more than 100 cuts at steps of 7 need an example of
    // at least 703 bytes.
    EXPECT_GT(refused, 100u);
}

// A saved scene always opens again: a time the host would refuse to read
// refuses the save, naming where it is, and the file stays as it was.
TEST_F(SceneFileTest, SavingATimeALoadRefusesIsRefusedNamingTheValue) {
    // Holds one time of each kind the cases spoil: a parameter, one inside a container, track keys
    // and a particle set. As it stands it can be saved, which the loop relies on.
    const std::string json = R"({"format":"nbxscene","version":1,"document":{"fps":25},"objects":[
        {"name":"A","type":"null","params":{"3":1.0,"5":{"frame":2},"6":{"container":{"2":{"frame":1}}}},
         "tracks":[{"param":3,"keys":[{"frame":0,"value":1.0},{"frame":4,"value":2.0}]}]},
        {"name":"P","type":5109,"particles":[{"frame":3,"pos":[[0,0,0]]}]}]})";
    const Float nan = std::numeric_limits<Float>::quiet_NaN();
    // The bad times are set through the document's own methods, since no text holding them would
    // load. 1e10 seconds at 25 frames per second are frame 2.5e+11, and 3e9 is already past the
    // 32-bit range.
    const struct {
        const char* what;
        // A plain function pointer takes lambdas that capture nothing, so nan is handed in as an
        // argument.
        void (*spoil)(BaseDocument*, Float nan);
        const char* error;   // how the error text starts
    } cases[] = {
        {"parameter", [](BaseDocument* d, Float n) { d->GetFirstObject()->GetDataInstance()->SetTime(5, BaseTime(n, 1e6)); },
         "/objects/0/params/5: the time is no time a scene holds: not a finite number (nan)"},
        {"denominator", [](BaseDocument* d, Float) { d->GetFirstObject()->GetDataInstance()->SetTime(5, BaseTime(1, 0.5)); },
         "/objects/0/params/5: the time is no time a scene holds: a denominator is a whole number"},
        {"sub-container", [](BaseDocument* d, Float n) {
             d->GetFirstObject()->GetDataInstance()->GetContainerInstance(6)->SetTime(2, BaseTime(-n, 1)); },
         "/objects/0/params/6/container/2: the time is no time a scene holds: not a finite number"},
        {"frame out of range", [](BaseDocument* d, Float) { d->SetMaxTime(BaseTime(1e10, 1)); },
         "/document/max: the time is no time a scene holds: frame 2.5e+11 at 25 frames per second is out of range"},
        {"track key", [](BaseDocument* d, Float n) {
             // The track has two keys, numbered 0 and 1, and the added one is reported as number
             // 2.
             d->GetFirstObject()->GetCTrack(0)->GetCurve()->AddKey(BaseTime(n, 25)); },
         "/objects/0/tracks/0/keys/2: the time is no time a scene holds: not a finite number"},
        {"particle set", [](BaseDocument* d, Float) {
             // The particle object is the second at the top level, which is why its path begins
             // with /objects/1.
             static_cast<ParticleObject*>(d->GetFirstObject()->GetNext())->GetParticleSets()[0].frame = 3e9; },
         "/objects/1/particles/0: the time is no time a scene holds: frame 3e+09"},
    };
    const std::string dir = nbx::test::make_temp_dir("unsaved");
    const std::string file = dir + "/scene.json";
    for (const auto& c : cases) {
        // A fresh document for each case, because spoil leaves its bad time behind.
        BaseDocument* doc = load(json);
        ASSERT_NE(doc, nullptr);
        // The good save puts a known file in place, whose bytes the refused save must then leave
        // as they are.
        ASSERT_TRUE(SaveDocument(doc, Filename(String(file)), 0, FORMAT_NATIVE_SCENE));
        const std::string before = read_text(file);
        c.spoil(doc, nan);
        std::string text;
        nbx::host::SceneError error;
        // Saving to text and saving to a file are both tried, as both have to refuse.
        EXPECT_FALSE(nbx::host::save_scene(doc, Filename(), &text, &error)) << c.what;
        EXPECT_EQ(error.text.rfind(c.error, 0), 0u) << c.what << ": " << error.text;
        EXPECT_FALSE(nbx::host::save_scene_file(doc, Filename(String(file)), nbx::host::WriteTarget::user_path,
                                                &error))
            << c.what;
        // The refusal has to come before the existing file is touched. A save that emptied the
        // file first would lose the user's last good scene.
        EXPECT_EQ(read_text(file), before) << c.what;
        nbx::host::kill_all_documents();
    }
}

TEST_F(SceneFileTest, SavingALinkIntoACacheIsRefusedNamingTheValue) {
    BaseDocument* doc = load(R"({"format":"nbxscene","version":1,"objects":[
        {"name":"G","type":"null","cache":{"name":"inner","type":5100}},{"name":"L","type":"null"}]})");
    ASSERT_NE(doc, nullptr);
    // No path leads to an object inside a cache, so the link has to be set in memory; a scene text
    // could not express it.
    object(doc, "/L")->GetDataInstance()->SetLink(3, object(doc, "/G")->GetCache());
    std::string json;
    nbx::host::SceneError error;
    EXPECT_FALSE(nbx::host::save_scene(doc, Filename(), &json, &error));
    // L is the second object, hence /objects/1, and 3 is the parameter the link was put in.
    EXPECT_NE(error.text.find("/objects/1/params/3"), std::string::npos) << error.text;
    // A link into another document reads as empty there, and is stored so.
    BaseDocument* other = load(R"({"format":"nbxscene","version":1,"objects":[{"name":"X","type":"null"}]})");
    // Replaces the link that was refused, so the same document can be saved now.
    object(doc, "/L")->GetDataInstance()->SetLink(3, object(other, "/X"));
    const std::string text = save(doc);
    // A link into another document saves as null and not as an error, unlike the one into a cache.
    EXPECT_NE(text.find(R"("link": null)"), std::string::npos);
}

}  // namespace
