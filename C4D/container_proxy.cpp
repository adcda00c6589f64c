// The container bound to a volume of the sibling product (Nimbrel_2023):
// the proxy interface, the adapter the sibling's factory makes for it, and
// the proxy test the container's other operations ask.

#include "C4D/c4d_fluid_container.h"
#include "Core/framework/api_factory_loader.h"
#include "Core/util/system/entry_guard.h"

namespace nbx {

#if NBX_SDK_API >= 2023000

namespace {

// A parameter's text when it holds a string, else empty.
std::string string_parameter(const BaseContainer* bc, Int32 id) {
    return bc && bc->GetType(id) == DA_STRING ? bc->GetString(id).Utf8() : std::string();
}

}  // namespace

void C4DFluidContainer::ensureAdapter() {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    if (proxyRead_) return;
    BaseContainer* bc = data();
    proxyObjectId_ = string_parameter(bc, OVOLUME_PROXY_OBJECT_ID);
    proxySourceId_ = string_parameter(bc, OVOLUME_PROXY_SOURCE_ID);
    if (!proxyObjectId_.empty() && !proxySourceId_.empty()) {
        // The sibling's code may throw; the container then stays unbound.
        guard_entry("the sibling's adapter factory", [&] {
            auto* factory = static_cast<kvx::c4d::LibNblAdapterFactoryI*>(
                call_api_factory(fnv1_hash(kLibNblAdapterFactoryName)));
            if (!factory) return;
            kvx::c4d::LibNblAdapterI* made = nullptr;
            BaseObject* op = object();
            factory->create(&made, op ? op->GetDocument() : nullptr, proxyObjectId_.c_str(), proxySourceId_.c_str());
            factory->release();
            proxyAdapter_.reset(made);
        });
        // The sibling's volumes carry their content as temperature.
        if (bc) bc->SetInt32(OVOLUME_SMOKE_CHANNEL, 1098);
    }
    // Asked once until an identifier changes, found or not.
    proxyRead_ = true;
}

bool C4DFluidContainer::isProxy() {
    ensureAdapter();
    std::lock_guard<std::mutex> lock(proxyMutex_);
    return !proxyObjectId_.empty();
}

void* C4DFluidContainer::proxy_cast(uint64_t type_hash) {
    if (type_hash == fnv1_hash("S3nbl17C4DFluidContainer")) return this;
    if (type_hash == fnv1_hash("S3c4d15NblProxyObjectI") || type_hash == fnv1_hash("S9interface9Interface"))
        return static_cast<kvx::c4d::NblProxyObjectI*>(this);
    return nullptr;
}

const char* C4DFluidContainer::proxy_object_id() {
    ensureAdapter();
    return proxyObjectId_.empty() ? nullptr : proxyObjectId_.c_str();
}

const char* C4DFluidContainer::proxy_source_id() {
    ensureAdapter();
    return proxySourceId_.empty() ? nullptr : proxySourceId_.c_str();
}

kvx::c4d::LibNblAdapterI* C4DFluidContainer::proxy_adapter() {
    ensureAdapter();
    return proxyAdapter_.get();
}

void C4DFluidContainer::setProxyParameter(Int32 id, const char* text) {
    BaseContainer* bc = data();
    if (!bc) return;
    const String value(text ? text : "");
    const GeData* current = bc->GetDataPointer(id);
    if (current && current->GetType() == DA_STRING && current->GetString() == value) return;
    bc->SetString(id, value);
    // The next question builds a new adapter.
    std::lock_guard<std::mutex> lock(proxyMutex_);
    proxyRead_ = false;
    proxyAdapter_.reset();
}

void C4DFluidContainer::set_proxy_object_id(const char* text) { setProxyParameter(OVOLUME_PROXY_OBJECT_ID, text); }
void C4DFluidContainer::set_proxy_source_id(const char* text) { setProxyParameter(OVOLUME_PROXY_SOURCE_ID, text); }

#else

bool C4DFluidContainer::isProxy() { return false; }

#endif

}  // namespace nbx
