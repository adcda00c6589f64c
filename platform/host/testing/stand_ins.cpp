// Stand-ins for the plug-in's node and data types.

#include "stand_ins.h"

#include "nbxsdk/host.h"

namespace nbx::host::testing {
namespace {

// Each callback that takes a value casts it straight to CacheListStandIn without a check, so this
// class may only be given values that its own AllocData made.
class CacheListType : public CustomDataTypeClass {
public:
    Int32 GetId() override { return kCacheListTypeId; }
    CustomDataType* AllocData() override { return new CacheListStandIn(); }
    void FreeData(CustomDataType* d) override { delete static_cast<CacheListStandIn*>(d); }
    Bool CopyData(const CustomDataType* src, CustomDataType* dst, AliasTrans*) override {
        *static_cast<CacheListStandIn*>(dst) = *static_cast<const CacheListStandIn*>(src);
        return true;
    }
    Int32 Compare(const CustomDataType* a, const CustomDataType* b) override {
        auto* x = static_cast<const CacheListStandIn*>(a);
        auto* y = static_cast<const CacheListStandIn*>(b);
        // The first field that differs decides, in the order base, alternate, folder, which is not
        // the order on disk. The result is 0 only when all three compare equal.
        if (Int32 c = x->base.Compare(y->base)) return c;
        if (Int32 c = x->alternate.Compare(y->alternate)) return c;
        return x->folder.Compare(y->folder);
    }
    Bool WriteData(const CustomDataType* d, HyperFile* hf) override {
        auto* x = static_cast<const CacheListStandIn*>(d);
        // ReadData takes the strings back in this same order, so the two must change together. A
        // failed write stops the chain and returns false.
        return hf->WriteString(x->base) && hf->WriteString(x->folder) && hf->WriteString(x->alternate);
    }
    Bool ReadData(CustomDataType* d, HyperFile* hf, Int32 level) override {
        auto* x = static_cast<CacheListStandIn*>(d);
        if (!hf->ReadString(&x->base) || !hf->ReadString(&x->folder)) return false;
        // A level 0 value ends after two strings: reading a third would run past it, so the read
        // succeeds and leaves alternate untouched.
        return level <= 0 || hf->ReadString(&x->alternate);
    }
    const Char* GetResourceSym() override { return "NBX_CACHE_LIST"; }
};

NodeData* alloc_object() { return new ObjectData(); }
NodeData* alloc_tag() { return new TagData(); }
NodeData* alloc_node() { return new NodeData(); }

}  // namespace

void register_stand_ins() {
    // Static because the registry is handed its address, which has to stay good after this call
    // returns.
    static CacheListType cache_list;
    DataTypeRegistry::add(&cache_list, 1, true);
    const struct {
        Int32 id;
        NodeKind kind;
        const char* name;
        DataAllocator* alloc;
    } nodes[] = {
        {kContainerObjectId, NodeKind::Object, "Fluid Container", alloc_object},
        {kEmitterTagId, NodeKind::Tag, "Fluid Emitter", alloc_tag},
        {kRenderEffectId, NodeKind::VideoPost, "Volume Renderer", alloc_node},
    };
    for (const auto& n : nodes) {
        NodeType t;
        t.id = n.id;
        t.kind = n.kind;
        t.name = n.name;
        t.alloc = n.alloc;
        // Marks the entry as a placeholder, so that a real registration of the same id can win.
        t.stand_in = true;
        NodeRegistry::add(t);
    }
}

}  // namespace nbx::host::testing
