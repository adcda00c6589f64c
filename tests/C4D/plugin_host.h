#pragma once
// The test host with the plug-in's own container, emitter tag and data
// types registered in place of the layer's stand-ins, as the plug-in's
// start-up registers them: parameter types from the description resources.
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <rapidjson/document.h>

#include "C4D/biased_spline_data.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/cache_list.h"
#include "C4D/volume_tag.h"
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

inline void register_plugin_types() {
    static const bool once = [] {
        nbx::host::set_host_api(NBX_SDK_API);
        nbx::host::set_host_version(NBX_SDK_API >= 2023000 ? 2023200 : 19000, 0);
        nbx::host::DataTypeRegistry::add(&biased_spline_data_type(), 0);
        nbx::host::DataTypeRegistry::add(&cache_list_data_type(), 1);
        auto node_type = [](Int32 id, nbx::host::NodeKind kind, const char* name, DataAllocator* alloc, Int32 info,
                            const std::string& description) {
            nbx::host::NodeType t;
            t.id = id;
            t.kind = kind;
            t.name = name;
            t.alloc = alloc;
            t.info = info;
            for (const auto& [pid, type] : read_description(description))
                if (type == "float") t.param_types[pid] = DA_REAL;
            return nbx::host::NodeRegistry::add(t);
        };
        node_type(ID_FLUID_CONTAINER, nbx::host::NodeKind::Object, "Fluid Container", C4DFluidContainer::Alloc,
                  OBJECT_PARTICLEMODIFIER | OBJECT_CALL_ADDEXECUTION, "Ovolume");
        node_type(ID_VOLUME_TAG, nbx::host::NodeKind::Tag, "Fluid Emitter", VolumeTag::Alloc, 11, "Tvolume");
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

    // Sends the parameter-change notice the attribute manager sends.
    static void changed(BaseList2D* node, Int32 id) {
        const DescID descid(id);
        DescriptionCheckUpdate notice;
        notice.descid = &descid;
        notice.doc = node->GetDocument();
        node->Message(MSG_DESCRIPTION_CHECKUPDATE, &notice);
    }
};

}  // namespace nbx::test
