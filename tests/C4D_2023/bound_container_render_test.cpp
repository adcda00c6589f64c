// The render effect of the 2023 build with containers bound to the sibling
// product: a bound container stands in for the sibling's volume, which the
// sibling renders, so the effect leaves it out.
#include <algorithm>
#include <cmath>

#include "C4D/render/c4d_shaded_volume.h"
#include "nbxsdk/renderer.h"
#include "tests/C4D/render_fixture.h"

namespace nbx::test {
namespace {

using nbx::host::RenderedImage;

class BoundContainerRender : public RenderFixture {
protected:
    // Frame 0 of a container's cache: a ball of smoke as density and as
    // temperature, so it shows whichever channel a binding makes it shade.
    void write_smoke(const std::string& name) {
        const std::string dir = cache_dir(name);
        boost::filesystem::create_directories(dir);
        const int cells = 24;
        const double c = (cells - 1) * 0.5, r = cells * 0.3;
        const MField ball = field_of(Int3{cells, cells, cells}, [&](int i, int j, int k) {
            const double d = std::sqrt((i - c) * (i - c) + (j - c) * (j - c) + (k - c) * (k - c));
            return float(std::clamp((r + 2.0 - d) / 2.0, 0.0, 1.0));
        });
        write_frame(dir, 0, {{"density", ball}, {"temperature", ball}}, Int3{-cells / 2, -cells / 2, -cells / 2}, 0.04);
    }

    // The document with a lamp on the right and the given containers.
    BaseDocument* lit(const std::string& containers) {
        const std::string lamp = R"({"name": "Lamp", "type": "light", "psr": {"pos": [400, 0, 0]},
            "light": {"kind": "point", "color": [1, 1, 1], "intensity": 1.0}})";
        return render_scene(containers.empty() ? lamp : containers + ", " + lamp);
    }

    RenderedImage render(BaseDocument* doc) {
        nbx::host::RenderOptions o;
        o.threads = 2;
        RenderedImage out;
        std::string why;
        EXPECT_EQ(nbx::host::render(doc, o, [&](Int32, const RenderedImage& im) {
            out = im;
            return true;
        }, &why), nbx::host::RenderResult::Ok) << why;
        return out;
    }

    // The names of the containers the effect's volume list holds after a
    // frame sequence opened.
    std::vector<std::string> listed(BaseDocument* doc) {
        nbx::host::RenderSession session(doc, 1);
        VolumeRenderer* e = effect(doc);
        EXPECT_EQ(e->Execute(effect_node(doc), session.call(VIDEOPOSTCALL_FRAMESEQUENCE, true)), RENDERRESULT_OK);
        std::vector<std::string> names;
        for (const auto& v : e->marcher().volumes)
            names.push_back(static_cast<C4DShadedVolume&>(*v).container->object()->GetName().Utf8());
        e->Execute(effect_node(doc), session.call(VIDEOPOSTCALL_FRAMESEQUENCE, false));
        return names;
    }
};

// The same ball of smoke in a plain container and in a bound one at the same
// place: the picture is the plain container's alone (not twice as dense), and
// a bound container alone renders as no container at all.
TEST_F(BoundContainerRender, ABoundContainerIsLeftOutAndThePlainOneRendersAsAlone) {
    const std::string binding = R"(, "1054713": "vol-1", "1054712": "src")";
    BaseDocument* plain = lit(container_json("Plain"));
    BaseDocument* both = lit(container_json("Plain") + ", " + container_json("Bound", binding));
    BaseDocument* lone = lit(container_json("Lone", binding));
    BaseDocument* empty = lit("");
    for (const char* name : {"Plain", "Bound", "Lone"}) write_smoke(name);

    EXPECT_EQ(listed(both), std::vector<std::string>{"Plain"});
    EXPECT_TRUE(listed(lone).empty());

    const RenderedImage alone = render(plain);
    const RenderedImage nothing = render(empty);
    ASSERT_NE(alone.rgba, nothing.rgba) << "the plain container must show";
    EXPECT_EQ(render(both).rgba, alone.rgba);
    EXPECT_EQ(render(lone).rgba, nothing.rgba);
}

}  // namespace
}  // namespace nbx::test
