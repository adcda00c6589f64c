// The component system's registries of the 2023 host: declared modules and
// their initialisers, render-object classes and viewport-render domains.
// Plug-ins fill them from static initialisers while they are loaded, so
// every registry is a function-local static behind one mutex.

#include "nbxsdk/maxon.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

namespace maxon {

namespace {

// One entry per library path, created by whichever comes first, the declaration or an initialiser.
// An empty declaration id therefore means "not declared so far".
struct Module {
    std::string library;
    ModuleDeclaration declaration;
    std::vector<ModuleInitialiser> initialisers;
    bool initialised = false;
};

struct Registries {
    std::mutex mutex;
    std::vector<Module> modules;
    std::vector<RegisteredRenderObjectClass> render_object_classes;
    // Not owned: a DomainRef takes its own pointer out in its destructor.
    std::vector<DomainRef*> domains;
};

// Never destroyed: plug-ins drop their domain references from their own
// static destructors, which may run after this library's.
Registries& registries() {
    static Registries* r = new Registries;
    return *r;
}

// dladdr finds the loaded library that contains the anchor's address; its path ties a declaration
// and its initialisers together.
std::string library_of(const void* anchor) {
    Dl_info info{};
    if (!anchor || !dladdr(anchor, &info) || !info.dli_fname) return std::string();
    return info.dli_fname;
}

// The caller must hold r.mutex. The returned reference lasts until the next push_back, which may
// move the vector's elements.
Module& module_for(Registries& r, const std::string& library) {
    for (Module& m : r.modules)
        if (m.library == library) return m;
    r.modules.push_back(Module{library, {}, {}, false});
    return r.modules.back();
}

}  // namespace

bool DeclareModule(const void* anchor, ModuleDeclaration declaration) {
    if (declaration.id.empty()) return false;
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A second declaration from the same library replaces the first and leaves the collected
    // initialisers alone.
    module_for(r, library_of(anchor)).declaration = std::move(declaration);
    return true;
}

bool AddModuleInitialiser(const void* anchor, ModuleInitialiser init) {
    if (!init) return false;
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    module_for(r, library_of(anchor)).initialisers.push_back(init);
    return true;
}

std::vector<DeclaredModule> DeclaredModules() {
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<DeclaredModule> out;
    for (const Module& m : r.modules)
        if (!m.declaration.id.empty()) out.push_back(DeclaredModule{m.library, m.declaration});
    return out;
}

// Runs the initialisers of declared modules not handled before. Undeclared ones are passed over
// and picked up by a later call once declared. A failure does not stop the others; the first one
// is returned.
Result InitialiseModules() {
    // Initialisers call back into the registries: run them unlocked.
    std::vector<ModuleInitialiser> pending;
    {
        Registries& r = registries();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (Module& m : r.modules) {
            if (m.initialised || m.declaration.id.empty()) continue;
            // Set before the initialisers run, so a nested or later call does not run them again,
            // even after a failure.
            m.initialised = true;
            pending.insert(pending.end(), m.initialisers.begin(), m.initialisers.end());
        }
    }
    Result result = Result::Ok();
    for (ModuleInitialiser init : pending) {
        Result r = init();
        if (!r.ok() && result.ok()) result = r;
    }
    return result;
}

// Accepts a single registry name. For a class id already present it returns false and keeps the
// first factory.
bool RegisterComponentClass(const char* registry, const char* class_id, RenderObjectFactory factory) {
    if (!registry || std::string(registry) != REGISTRY_RENDER_OBJECT_CLASSES || !class_id || !factory) return false;
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const RegisteredRenderObjectClass& c : r.render_object_classes)
        if (c.id == class_id) return false;
    r.render_object_classes.push_back(RegisteredRenderObjectClass{class_id, factory});
    return true;
}

std::vector<RegisteredRenderObjectClass> RenderObjectClasses() {
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.render_object_classes;
}

// Locks the registry mutex, so the last reference to a domain must not be dropped while that mutex
// is held.
DomainRef::~DomainRef() {
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.domains.erase(std::remove(r.domains.begin(), r.domains.end(), this), r.domains.end());
}

// The registry keeps a bare pointer and the caller gets the sole owner: dropping the returned
// reference takes the domain off the list.
std::shared_ptr<DomainRef> AddDomain(const char* id, const char* second) {
    if (!id || !second) return nullptr;
    auto ref = std::make_shared<DomainRef>(id, second);
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.domains.push_back(ref.get());
    return ref;
}

std::vector<std::string> Domains() {
    Registries& r = registries();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> out;
    for (const DomainRef* d : r.domains) out.push_back(d->id() + " " + d->second());
    return out;
}

}  // namespace maxon
