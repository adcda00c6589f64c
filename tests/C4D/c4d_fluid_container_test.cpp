/*
 * Tests the fluid container as the host drives it: creation, saving and loading, handle drags,
 * cloning, queued refreshes and execution. Each test loads a small scene, adds a container through
 * the fixture and reaches the plug-in's data behind the object with data_of. Checks then compare
 * what the host sees, such as the object's stored parameters, with what the container's own
 * methods report. Several tests depend on the order of their calls, above all the one that frees a
 * container while a refresh is queued.
 */
#include <gtest/gtest.h>

#include "tests/C4D/plugin_host.h"
#include "Core/util/threads/signal_queue.h"
#include "tests/support/log_capture.h"

namespace nbx::test {
namespace {

class FluidContainerTest : public PluginHost {};

TEST_F(FluidContainerTest, NewContainerHasTheDefaultDomainHandlesAndStatusLine) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
        "render_data": [{"name": "Final", "active": true}], "objects": []})");
    BaseObject* op = add_container(doc);
    C4DFluidContainer* c = data_of(op);
    const BaseContainer* bc = op->GetDataInstance();

    EXPECT_EQ(bc->GetInt32(OVOLUME_VERSION), 38);
    EXPECT_EQ(bc->GetVector(OVOLUME_SIZE), Vector(400, 400, 400));
    EXPECT_DOUBLE_EQ(c->voxelSize(), static_cast<float>(2.0) * 0.01);
    IntBox box;
    // A size of 400 at voxel size 2 gives 200 steps along an axis, centred on the origin: -100 to
    // 100. The 0.01 scales both lengths and cancels out.
    c->bounds(box, c->voxelSize());
    EXPECT_EQ(box.min, (Int3{-100, -100, -100}));
    EXPECT_EQ(box.max, (Int3{100, 100, 100}));

    EXPECT_EQ(op->GetRad(), Vector(200, 200, 200));
    EXPECT_EQ(op->GetMp(), Vector(0, 0, 0));
    ASSERT_EQ(c->GetHandleCount(op), 3);
    // Handles sit at half the size along their axis, in the order x, y, z.
    const Vector expected[3] = {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}};
    for (Int32 i = 0; i < 3; ++i) {
        HandleInfo info;
        c->GetHandle(op, i, info);
        EXPECT_EQ(info.position, expected[i]) << i;
    }
    // A prefix test: what follows "CPU " may vary. 203 cubed is 8,365,427, hence 8.4MV; each side
    // is two more than the 201 grid points from -100 to 100.
    EXPECT_EQ(bc->GetString(OVOLUME_STATUS).Utf8().rfind("203x203x203, 8.4MV - CPU ", 0), 0u)
        << bc->GetString(OVOLUME_STATUS).Utf8();
    // The new container brought the render effect into the document.
    ASSERT_NE(doc->GetFirstRenderData(), nullptr);
    ASSERT_NE(doc->GetFirstRenderData()->GetFirstVideoPost(), nullptr);
    EXPECT_EQ(doc->GetFirstRenderData()->GetFirstVideoPost()->GetType(), ID_VOLUME_RENDERER);
}

// Curves, cache lists and gradients go through their stored forms.
TEST_F(FluidContainerTest, SavedSceneLoadsBackEveryParameter) {
    BaseDocument* doc = load(scene(R"({"name": "Mesh", "type": 5100})"));
    BaseObject* op = add_container(doc, "C");
    auto* list = static_cast<CacheList*>(
        op->GetDataInstance()->GetCustomDataType(OVOLUME_CACHE_LIST, CUSTOMDATATYPE_CACHE_LIST));
    ASSERT_NE(list, nullptr);
    list->basePath = "caches";
    list->cacheFolder = "Cache 002";
    list->alternateBasePath = "/mnt/farm";
    object(doc, "/Mesh")->MakeTag(ID_VOLUME_TAG);
    // Loading refreshes the cache information and the status line (which a
    // new container writes before its channel settings); so does the
    // original.
    data_of(op)->refreshCacheInfo();
    data_of(op)->updateStatusLine();
    BaseDocument* copy = load(save(doc));
    ASSERT_NE(copy, nullptr);
    // Comparing whole containers catches a parameter that is lost or changed without naming each
    // one.
    EXPECT_TRUE(*object(copy, "/C")->GetDataInstance() == *op->GetDataInstance());
    // The number in the path is the tag's type id and has to match ID_VOLUME_TAG; "#0" picks the
    // first such tag.
    EXPECT_TRUE(*tag(copy, "/Mesh@1023165#0")->GetDataInstance() ==
                *object(doc, "/Mesh")->GetFirstTag()->GetDataInstance());
    const BiasedSplineData* fire = get_biased_spline(*object(copy, "/C")->GetDataInstance(), OVOLUME_FIRE_CURVE);
    ASSERT_NE(fire, nullptr);
    EXPECT_EQ(fire->curve.knot_count(), 3);
    EXPECT_EQ(fire->view_scale_x, 0.0);
}

TEST_F(FluidContainerTest, DraggingHandlesSetsTheSizeNeverBelowZero) {
    BaseDocument* doc = load(scene(""));
    BaseObject* op = add_container(doc);
    C4DFluidContainer* c = data_of(op);
    // Handle 1 drives y alone. The size is twice the handle's position, so -5 would give -10 and
    // is held at 0, while 12.3 below gives 24.6.
    c->SetHandle(op, 1, Vector(0, -5, 0), HandleInfo());
    EXPECT_EQ(op->GetDataInstance()->GetVector(OVOLUME_SIZE), Vector(400, 0, 400));
    c->SetHandle(op, 1, Vector(0, 12.3, 0), HandleInfo());
    EXPECT_EQ(op->GetDataInstance()->GetVector(OVOLUME_SIZE).y, static_cast<float>(24.6));
    // NaN fails ordinary comparisons, so it needs its own check that the size ends at 0 and not at
    // NaN.
    c->SetHandle(op, 0, Vector(std::nan(""), 0, 0), HandleInfo());
    EXPECT_EQ(op->GetDataInstance()->GetVector(OVOLUME_SIZE).x, 0.0);
    // Valid indices are 0 to 2; index 3 must leave the size from the earlier drags as it was.
    c->SetHandle(op, 3, Vector(50, 50, 50), HandleInfo());
    EXPECT_EQ(op->GetDataInstance()->GetVector(OVOLUME_SIZE), Vector(0, static_cast<float>(24.6), 400));

    // An index the host never asks for is logged, not thrown into the host.
    LogCapture log;
    // The position is filled in beforehand so that a stray write by GetHandle would show.
    HandleInfo info;
    info.position = Vector(1, 2, 3);
    EXPECT_NO_THROW(c->GetHandle(op, 7, info));
    EXPECT_EQ(info.position, Vector(1, 2, 3));
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Invalid handle index received from C4D"});
}

TEST_F(FluidContainerTest, DocumentCloneFindsTheContainerByItsMarker) {
    BaseDocument* doc = load(scene(""));
    add_container(doc, "A");
    // The wanted container is the second one, so a search that simply took the first container
    // would fail.
    BaseObject* b = add_container(doc, "B");
    C4DFluidContainer* clone = clone_document_for_simulation(data_of(b));
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, data_of(b));
    EXPECT_EQ(clone->object()->GetName(), String("B"));
    // The marker is back at 0 on the original once the clone has been found.
    EXPECT_EQ(data_of(b)->cloneMarker, 0u);
    // The copy starts without a cache of its own.
    EXPECT_EQ(clone->heldCache(), nullptr);
    BaseDocument* copy = clone->object()->GetDocument();
    EXPECT_NE(copy, doc);
    // The clone's document belongs to the caller, and freeing it also ends the clone, so this
    // comes last.
    BaseDocument::Free(copy);
}

TEST_F(FluidContainerTest, QueuedCacheInfoRefreshOfADeletedContainerDoesNothing) {
    BaseDocument* doc = load(scene(""));
    BaseObject* op = add_container(doc);
    // The poster is taken out while the container still exists. The order is the point of the
    // test: post, free the container, then process the queue.
    MainThreadPoster poster = data_of(op)->cacheInfoPoster;
    (*poster)();
    BaseObject::Free(op);
    SignalQueue::instance()->process();  // would touch the freed container
    SUCCEED();
}

TEST_F(FluidContainerTest, ExecutionAtItsPriorityMarksTheDataDirty) {
    BaseDocument* doc = load(scene(""));
    BaseObject* op = add_container(doc);
    PriorityList list;
    EXPECT_TRUE(data_of(op)->AddToExecution(op, &list));
    ASSERT_EQ(list.GetItems().size(), 1u);
    EXPECT_EQ(list.GetItems()[0].priority, 4000);
    // Read before Execute, since the check is that the dirty count grows, whatever value it
    // started from.
    const UInt32 before = op->GetDirty(DIRTYFLAGS_DATA);
    EXPECT_EQ(data_of(op)->Execute(op, doc, nullptr, 4000, 0), EXECUTIONRESULT_OK);
    EXPECT_GT(op->GetDirty(DIRTYFLAGS_DATA), before);
}

}  // namespace
}  // namespace nbx::test
