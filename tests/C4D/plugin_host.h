#pragma once
// The test host with the plug-in's own container, emitter tag, render
// effect and data types registered in place of the layer's stand-ins, as
// the plug-in's start-up registers them.
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <rapidjson/document.h>

#include "C4D/ui/biased_spline_data.h"
#include "C4D/ui/biased_spline_gui.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/objects/c4d_sim_obj_group.h"
#include "C4D/run/c4d_simulation_thread.h"
#include "C4D/ui/cache_list.h"
#include "C4D/render/render_registrations.h"
#include "C4D/objects/volume_tag.h"
#include "nbxsdk/hostapp.h"
#include "test_host.h"
#include "tests/support/test_env.h"

namespace nbx::test {

// id -> type of a description resource ("float", "custom:1025069", ...).
inline std::map<Int32, std::string> read_description(const std::string& name) {
    std::ifstream in(std::string(NBX_SOURCE_DIR) + "/res/description/" + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document d;
    d.Parse(text.str().c_str());
    std::map<Int32, std::string> out;
    if (!d.IsObject() || !d.HasMember("params")) return out;
    for (const auto& p : d["params"].GetArray()) {
        const std::string type = p["type"].GetString();
        if (type != "group") out[p["id"].GetInt()] = type;
    }
    return out;
}

// The plug-in's resources from the source tree and its data types, container,
// render effect and emitter tag registered by its own registration
// functions, once per process.
inline void register_plugin_types() {
    static const bool once = [] {
        nbx::host::set_host_api(NBX_SDK_API);
        nbx::host::HostIdentity host;
        host.version = NBX_SDK_API >= 2023000 ? 2023200 : 19000;
        nbx::host::set_host_identity(host);
        EXPECT_TRUE(g_resource.Init(Filename(String(NBX_SOURCE_DIR))));
        EXPECT_TRUE(register_cache_list_gui());
        EXPECT_TRUE(register_biased_spline_gui());
        EXPECT_TRUE(registerFluidContainer());
        EXPECT_TRUE(register_volume_renderer());
        EXPECT_TRUE(registerVolumeTag());
        return true;
    }();
    (void)once;
}

class PluginHost : public nbx::host::TestHost {
protected:
    void SetUp() override {
        register_plugin_types();
        TestHost::SetUp();
    }

    // A new container inserted at the top of the document.
    static BaseObject* add_container(BaseDocument* doc, const char* name = "Container") {
        BaseObject* op = BaseObject::Alloc(ID_FLUID_CONTAINER);
        op->SetName(name);
        doc->InsertObject(op, nullptr, nullptr);
        return op;
    }
    static C4DFluidContainer* data_of(BaseObject* op) { return op->GetNodeData<C4DFluidContainer>(); }

    // A scene of one document at `fps` with the given objects (JSON list
    // items).
    static std::string scene(const std::string& objects, int fps = 25, const std::string& extra = "") {
        return R"({"format": "nbxscene", "version": 1, "document": {"fps": )" + std::to_string(fps) +
               R"(, "min": {"frame": 0}, "max": {"frame": 90}, "preview": [{"frame": 0}, {"frame": 90}])" + extra +
               R"(}, "objects": [)" + objects + "]}";
    }

    // A run of the container "/C" over the live document (no clone), kept in
    // run_, with its object groups built and read at frame 0 and frame 1 (one
    // sub-step of one frame).
    std::shared_ptr<C4DSimObjGroupSet> groups_over_one_frame(BaseDocument* doc) {
        run_ = std::make_unique<C4DSimulationThread>(data_of(object(doc, "/C")), 2, 2, 1, false, false);
        run_->params.voxel_size = data_of(object(doc, "/C"))->voxelSize();
        run_->params.time_step = 1.0;
        run_->params.frame_step = 1.0;
        auto set = std::make_shared<C4DSimObjGroupSet>(run_.get(), doc);
        set_frame(doc, 0);
        set->rebuild();
        set->prepare();
        set_frame(doc, 1);
        set->finishUpdate();
        return set;
    }

    // Sends the parameter-change notice the attribute manager sends.
    static void changed(BaseList2D* node, Int32 id) {
        const DescID descid(id);
        DescriptionCheckUpdate notice;
        notice.descid = &descid;
        notice.doc = node->GetDocument();
        node->Message(MSG_DESCRIPTION_CHECKUPDATE, &notice);
    }

    std::unique_ptr<C4DSimulationThread> run_;
};

}  // namespace nbx::test
