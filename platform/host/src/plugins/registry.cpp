// Registries of node and custom data types, and the SDK generation.

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "../internal.h"

namespace nbx::host {

// Holds two process-wide tables keyed by id, node types and custom data types, behind one mutex.
// Each add method refuses an id the other table already has, and lets a real type take the place
// of a stand_in but not of another real type. Lookups return raw pointers that are used after the
// lock is released, so the node types sit on the heap, and a replaced one is set aside rather than
// destroyed. An atomic API number, separate from the tables, picks the gradient interpolation
// entry.
CustomDataTypeClass* gradient_data_type_class();
CustomDataTypeClass* inexclude_data_type_class();

namespace {

// Ids that both add methods turn down.
bool builtin_node_type(Int32 id) {
    switch (id) {
        case Opolygon: case Oparticle: case Onull: case Olight: case Ocamera:
        case Tpolygonselection: case Tuvw: case Tvertexmap: case Ttexture: case Tparticle:
        case Tcompositing: case Rbase: case Dbase:
        case ID_TP_PARTICLE_GEOMETRY: case ID_XP_EMITTER: case ID_RF_CONTAINER_COPIED:
        case ID_RF_CONTAINER_A: case ID_RF_CONTAINER_B: case ID_RF_CONTAINER_C:
            return true;
        default:
            return false;
    }
}

// One mutex covers both tables because each add checks one and writes the other; with two locks, a
// node type and a data type could take the same id at once.
struct Registries {
    std::mutex mutex;
    // Node types are removed only when the plug-ins end, after every
    // document: until then pointers to them stay valid.
    std::unordered_map<Int32, std::unique_ptr<NodeType>> nodes;
    // Placeholders a plug-in's type replaced: nodes made from them still
    // point at them.
    std::vector<std::unique_ptr<NodeType>> replaced;
    struct DataType {
        // Not owned: erasing or replacing the entry leaves the class object alone.
        CustomDataTypeClass* cls;
        Int32 disklevel;
        bool stand_in = false;
    };
    std::unordered_map<Int32, DataType> data_types;

    Registries() {
        data_types[CUSTOMDATATYPE_GRADIENT] = {gradient_data_type_class(), 0};
        data_types[CUSTOMDATATYPE_INEXCLUDE_LIST] = {inexclude_data_type_class(), 0};
    }
};

Registries& registries() {
    static Registries r;
    return r;
}

std::atomic<Int32> g_api{15000};

}  // namespace

Bool NodeRegistry::add(const NodeType& type) {
    if (!type.alloc || builtin_node_type(type.id)) return false;
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.data_types.count(type.id)) return false;
    auto it = r.nodes.find(type.id);
    if (it != r.nodes.end()) {
        if (!it->second->stand_in || type.stand_in) return false;
        // The old type must be moved out first: the assignment below would otherwise destroy it
        // under the nodes that point at it.
        r.replaced.push_back(std::move(it->second));
        it->second = std::make_unique<NodeType>(type);
        return true;
    }
    r.nodes[type.id] = std::make_unique<NodeType>(type);
    return true;
}

const NodeType* NodeRegistry::find(Int32 id) {
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.nodes.find(id);
    return it == r.nodes.end() ? nullptr : it->second.get();
}

Bool DataTypeRegistry::add(CustomDataTypeClass* cls, Int32 disklevel, bool stand_in) {
    if (!cls) return false;
    // Plug-in code runs before the lock is taken; the mutex is not recursive, so a GetId that came
    // back to the registry would hang.
    const Int32 id = call_plugin(plugin_call(cls, "GetId", 0), [&] { return cls->GetId(); });
    if (id < 1000 || builtin_node_type(id)) return false;   // below 1000: entry types of the host
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.nodes.count(id)) return false;
    // Values made by a replaced placeholder keep its class, which its owner keeps.
    auto it = r.data_types.find(id);
    if (it != r.data_types.end() && (!it->second.stand_in || stand_in)) return false;
    r.data_types[id] = {cls, disklevel, stand_in};
    return true;
}

CustomDataTypeClass* DataTypeRegistry::find(Int32 id) {
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.data_types.find(id);
    return it == r.data_types.end() ? nullptr : it->second.cls;
}

// An unknown id gives 0, the same as a type registered with level 0.
Int32 DataTypeRegistry::disk_level(Int32 id) {
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.data_types.find(id);
    return it == r.data_types.end() ? 0 : it->second.disklevel;
}

void forget_types(const std::vector<Int32>& ids) {
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (Int32 id : ids) {
        r.nodes.erase(id);
        // The two built-in entries are made only once, by the constructor, and would not come
        // back.
        if (id != CUSTOMDATATYPE_GRADIENT && id != CUSTOMDATATYPE_INEXCLUDE_LIST) r.data_types.erase(id);
    }
}

Int32 host_api() { return g_api.load(); }
void set_host_api(Int32 api) { g_api.store(api); }

Int32 gradient_interpolation_entry() {
    // The starting value 15000 gives the R15 entry; 2023000 is the first to give the 2023 one.
    return host_api() >= 2023000 ? GRADIENT_INTERPOLATION_2023 : GRADIENT_INTERPOLATION_R15;
}

}  // namespace nbx::host
