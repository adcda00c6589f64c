#pragma once
// The sibling product's binding of a container (Nimbrel_2023): through the
// proxy interface the sibling's adapter library turns a container into a
// stand-in for one of its own volumes. The container keeps the two
// identifiers the binding names (parameters 1054713 and 1054712) and the
// adapter the sibling's factory made for them; outside renderers that call
// the host function library then get the adapter's answers.
//
// The adapter and its factory are the sibling's objects, reached through
// the sibling binding (api_factory) by the hash of
// kLibNblAdapterFactoryName; both products compile these layouts.
#include <cstdint>

#include "Core/framework/nbl_api.h"
#include "c4d.h"

namespace kvx::c4d {

// What the sibling's adapter answers for a bound container: its volume's
// cell transform and extent, a channel, a shader of a look, its cache path.
class LibNblAdapterI {
protected:
    virtual ~LibNblAdapterI() = default;

public:
    virtual void adapter_slot_1() = 0;
    virtual void release() = 0;
    virtual void bounds(Matrix* transform, Vector* min, Vector* max) = 0;
    virtual nbl::api::Channel* channel(const String* name) = 0;
    virtual nbl::api::Shader* shader(const String* model) = 0;
    virtual void cache_path(String* out) = 0;
};

// The sibling's factory of adapters: asked once, then released.
class LibNblAdapterFactoryI {
protected:
    virtual ~LibNblAdapterFactoryI() = default;

public:
    virtual void release() = 0;
    virtual void create(LibNblAdapterI** out, BaseDocument* doc, const char* object_id, const char* source_id) = 0;
};

// The interface a container hands out for message 1054713. Texts are UTF-8;
// the getters answer null for an empty identifier.
class NblProxyObjectI {
public:
    virtual ~NblProxyObjectI() = default;
    // The object for a type-name hash ("S3nbl17C4DFluidContainer": the
    // container; "S3c4d15NblProxyObjectI", "S9interface9Interface": this
    // interface), else null.
    virtual void* proxy_cast(uint64_t type_hash) = 0;
    virtual void proxy_release() = 0;
    virtual const char* proxy_object_id() = 0;
    virtual void set_proxy_object_id(const char* text) = 0;
    virtual const char* proxy_source_id() = 0;
    virtual void set_proxy_source_id(const char* text) = 0;
    virtual LibNblAdapterI* proxy_adapter() = 0;
};

}  // namespace kvx::c4d
