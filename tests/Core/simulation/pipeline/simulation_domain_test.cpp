// The simulation domain: the emitters grow it, the adaptation after the
// emission rebuilds it from the content, a fixed domain is the container,
// and every change re-grids the modules and the work fields in place.
#include <gtest/gtest.h>

#include "tests/Core/simulation/pipeline_test_modules.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/log_capture.h"

using namespace nbx;
using namespace nbx::test;

namespace {

IntBox box(Int3 lo, Int3 hi) {
    IntBox b;
    b.min = lo;
    b.max = hi;
    return b;
}

std::vector<std::string> adapting_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& l : log.lines()) {
        if (l.rfind("Adapting container: ", 0) == 0) out.push_back(l);
    }
    return out;
}

// A manager over a 32^3 container at (0,0,0) with a recording module.
struct DomainFixture : ::testing::Test {
    driver::SimulationDriver manager;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();

    DomainFixture() {
        manager.params.container_box = box({0, 0, 0}, {31, 31, 31});
        manager.addModule(std::make_shared<RecordingModule>("m", events));
    }
};

}  // namespace

TEST_F(DomainFixture, AFixedDomainIsTheContainerFromTheFirstAdaptationOn) {
    manager.params.adaptive_domain = false;
    LogCapture log;
    manager.adaptDomain(0.0, IntBox::empty_box());
    manager.adaptDomain(0.1, box({3, 3, 3}, {5, 5, 5}));
    manager.includeBox(box({40, 40, 40}, {50, 50, 50}));
    EXPECT_EQ(manager.params.domain_box, box({0, 0, 0}, {31, 31, 31}));
    EXPECT_EQ(adapting_lines(log), std::vector<std::string>{"Adapting container: [0,0,0]->[31,31,31] = [32,32,32]"});
    EXPECT_EQ(*events, std::vector<std::string>{"m.domainChanged(0,0,0)"});
}

TEST_F(DomainFixture, RequestsAreClampedToTheContainerAndThinOnesEmptyTheDomain) {
    struct Case {
        IntBox request;
        IntBox domain;
    } cases[] = {
        {box({2, 2, 2}, {11, 2, 11}), IntBox::empty_box()},         // 10 x 1 x 10
        {box({2, 2, 2}, {11, 3, 11}), box({2, 2, 2}, {11, 3, 11})},  // 10 x 2 x 10
        {box({-5, 10, 20}, {4, 12, 40}), box({0, 10, 20}, {4, 12, 31})},
        {box({32, 0, 0}, {40, 5, 5}), IntBox::empty_box()},  // wholly outside
        {box({-4, 0, 0}, {0, 5, 5}), IntBox::empty_box()},   // one cell left inside
    };
    for (const Case& c : cases) {
        IntBox r = c.request;
        manager.adaptContainer(r);
        EXPECT_EQ(r, c.domain);
        EXPECT_EQ(manager.params.domain_box, c.domain);
    }
    LogCapture log;
    IntBox empty = IntBox::empty_box();
    manager.adaptContainer(empty);  // empty to empty: nothing happens
    EXPECT_TRUE(adapting_lines(log).empty());
    IntBox r = box({1, 1, 1}, {2, 3, 4});
    manager.adaptContainer(r);
    IntBox gone = IntBox::empty_box();
    manager.adaptContainer(gone);
    EXPECT_EQ(adapting_lines(log),
              (std::vector<std::string>{"Adapting container: [1,1,1]->[2,3,4] = [2,3,4]",
                                        "Adapting container: [2147483647,2147483647,2147483647]->"
                                        "[-2147483647,-2147483647,-2147483647] = [0,0,0]"}));
}

TEST_F(DomainFixture, AClosedFloorWithFittingReachesTheContainerFloor) {
    manager.params.open_y_min = 0;
    // An emitter floating well above the floor.
    manager.includeBox(box({10, 20, 10}, {14, 24, 14}));
    EXPECT_EQ(manager.params.domain_box, box({9, 0, 9}, {15, 25, 15}));
    EXPECT_EQ(manager.fitBox, box({10, 0, 10}, {14, 24, 14}));

    // Without fitting the floor does not pull it down; and the emission
    // never shrinks a domain.
    driver::SimulationDriver loose;
    loose.params.container_box = manager.params.container_box;
    loose.params.open_y_min = 0;
    loose.params.fit_domain = false;
    loose.includeBox(box({10, 20, 10}, {14, 24, 14}));
    EXPECT_EQ(loose.params.domain_box, box({9, 19, 9}, {15, 25, 15}));
    loose.includeBox(box({12, 22, 12}, {13, 23, 13}));
    EXPECT_EQ(loose.params.domain_box, box({9, 19, 9}, {15, 25, 15}));
    loose.includeBox(IntBox::empty_box());
    EXPECT_EQ(loose.params.domain_box, box({9, 19, 9}, {15, 25, 15}));
}

TEST_F(DomainFixture, TheAdaptiveDomainFollowsTheContentAndShrinksWithIt) {
    // No content, no emitters: the domain stays empty and no field exists.
    manager.adaptDomain(0.1, IntBox::empty_box());
    EXPECT_TRUE(manager.params.domain_box.empty());
    EXPECT_FALSE(manager.divergence.valid());

    manager.fitBox = box({4, 4, 4}, {8, 8, 8});
    manager.adaptDomain(0.1, box({10, 5, 5}, {11, 6, 6}));
    EXPECT_EQ(manager.params.domain_box, box({3, 3, 3}, {12, 9, 9}));
    manager.fitBox = box({4, 4, 4}, {5, 5, 5});
    manager.adaptDomain(0.1, IntBox::empty_box());
    EXPECT_EQ(manager.params.domain_box, box({3, 3, 3}, {6, 6, 6}));
}

TEST_F(DomainFixture, AMovePassesTheOffsetAndWorkFieldsKeepTheirContainerCells) {
    IntBox first = box({2, 2, 2}, {9, 9, 9});
    manager.adaptContainer(first);
    manager.divergence.allocate(FieldMemoryType::CPU, first.extent());
    manager.divergence.zero();
    manager.divergence.cpu()(3, 3, 3) = 7.0f;  // container cell (5, 5, 5)
    manager.forceU.allocate(FieldMemoryType::CPU, Int3{9, 8, 8});
    manager.forceU.zero();
    events->clear();

    IntBox moved = box({5, 2, 0}, {12, 9, 7});  // by (+3, 0, -2)
    manager.adaptContainer(moved);
    EXPECT_EQ(*events, std::vector<std::string>{"m.domainChanged(3,0,-2)"});
    ASSERT_EQ(manager.divergence.dims(), (Int3{8, 8, 8}));
    EXPECT_EQ(manager.divergence.cpu()(0, 3, 5), 7.0f);
    EXPECT_EQ(manager.divergence.cpu()(0, 0, 0), 0.0f);  // entered the domain
    EXPECT_EQ(manager.forceU.dims(), (Int3{9, 8, 8}));
    EXPECT_FALSE(manager.forceV.valid());  // held nothing, gets nothing
}

TEST_F(DomainFixture, TheExpansionBoxComesFromTheDivergenceSources) {
    IntBox domain = box({10, 0, 0}, {19, 9, 9});
    manager.adaptContainer(domain);
    manager.params.time_step = 1.0;
    EXPECT_TRUE(manager.expansionBox().empty());  // no sources at all

    // Divergence 1 over a 3^3 box in one time unit: the content expands to
    // twice its volume.
    manager.divergence.allocate(FieldMemoryType::CPU, domain.extent());
    manager.divergence.zero();
    for (int z = 2; z <= 4; ++z)
        for (int y = 2; y <= 4; ++y)
            for (int x = 2; x <= 4; ++x) manager.divergence.cpu()(x, y, z) = 1.0f;
    const IntBox b = manager.expansionBox();
    EXPECT_EQ(b, expansion_box(box({2, 2, 2}, {4, 4, 4}), 27.0, 1.0, domain.min));
    EXPECT_EQ(b.min.x, domain.min.x + 0);  // floor(3 - 3.46) + 1
}

TEST(ScaleAffineBasis, ScalesTheBasisAndKeepsTheTranslation) {
    Transform3d t;
    t.m = Matrix3d{{0, 2, 0}, {-1, 0, 0}, {0, 0, 3}};
    t.t = Vec3d{5, 6, 7};
    const Transform3d s = scale_affine_basis(t, 0.5);
    EXPECT_EQ(s.m.a0, (Vec3d{0, 1, 0}));
    EXPECT_EQ(s.m.a1, (Vec3d{-0.5, 0, 0}));
    EXPECT_EQ(s.m.a2, (Vec3d{0, 0, 1.5}));
    EXPECT_EQ(s.t, (Vec3d{5, 6, 7}));
}
