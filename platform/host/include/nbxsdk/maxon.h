#pragma once
// The 2023 host's component system and drawport, only as far as the
// plug-in's module declaration and its viewport render-object component use
// them: 64-bit identifiers, module declarations, the registry of
// render-object classes, viewport-render domains, and the drawport objects
// one redraw hands to a component (command list, context, draw pass,
// framebuffer target set).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nbxsdk/types.h"

class BaseObject;
class BaseDraw;
struct IUnknown;

namespace maxon {

// The host's 64-bit identifier of a name: the name's length in the bits from
// 44 up and, in the low 43 bits, the hash h = h * 31 + byte over its bytes.
struct Id {
    uint64_t value = 0;
    constexpr Id() = default;
    constexpr explicit Id(std::string_view name) : value(make(name)) {}
    static constexpr uint64_t make(std::string_view name) {
        uint64_t h = 0;
        for (unsigned char c : name) h = h * 31 + c;
        return (uint64_t(name.size()) << 44) | (h & ((uint64_t(1) << 43) - 1));
    }
    friend constexpr bool operator==(Id a, Id b) { return a.value == b.value; }
};

// Success, or an error with its text.
class Result {
public:
    static Result Ok() { return Result(); }
    static Result Error(std::string text) { Result r; r.ok_ = false; r.text_ = std::move(text); return r; }
    bool ok() const { return ok_; }
    const std::string& text() const { return text_; }
private:
    bool ok_ = true;
    std::string text_;
};

// ---- modules ----------------------------------------------------------------

// A module of the component system and the frameworks it uses, declared by
// a plug-in while it is loaded (static initialisation). The host calls the
// module's initialiser when it initialises the module, after loading.
struct ModuleDeclaration {
    std::string id;
    std::vector<Id> frameworks;
};
// Declares the module of the library that holds `anchor` (any address in
// it). Makes no other host call.
bool DeclareModule(const void* anchor, ModuleDeclaration declaration);
// Runs when the host initialises the module of the library holding `anchor`.
using ModuleInitialiser = Result (*)();
bool AddModuleInitialiser(const void* anchor, ModuleInitialiser init);

// ---- drawport ---------------------------------------------------------------

// Internal pointers of a drawport context and a framebuffer target set.
// The pointer is the host's; callers query an interface (and own that).
constexpr Int32 DRAWPORT_POINTER_DEVICE = 2;
constexpr Int32 DRAWPORT_POINTER_QUEUE = 3;
constexpr Int32 FRAMEBUFFER_POINTER_COLOUR = 2;
constexpr Int32 FRAMEBUFFER_POINTER_DEPTH = 3;

class DrawportContext {
public:
    virtual ~DrawportContext() = default;
    virtual IUnknown* GetInternalPointer(Int32 which) const = 0;
};

class DrawportFramebufferTargetSetInterface {
public:
    virtual ~DrawportFramebufferTargetSetInterface() = default;
    virtual IUnknown* GetInternalPointer(Int32 which) const = 0;
};

// The overlay pass, drawn last over the scene.
inline constexpr Id DRAWPASS_TYPE_OVERLAY{"net.maxon.drawport.drawpasstype.overlay"};

class DrawPass {
public:
    virtual ~DrawPass() = default;
    virtual Id GetDrawPassType() const = 0;
    // Null when the pass has no framebuffer.
    virtual DrawportFramebufferTargetSetInterface* GetDefaultFramebufferTargetSet() const = 0;
};

// The host's command list of one redraw.
class DrawportCommandListRef {
public:
    virtual ~DrawportCommandListRef() = default;
    virtual DrawportContext* GetContext() const = 0;
    // Submits what the host recorded so far to its queue.
    virtual Result Execute(Bool flush) = 0;
};

// ---- viewport render objects -------------------------------------------------

struct ViewportRenderObject {
    BaseObject* host_object = nullptr;
    BaseObject* GetHostObject() const { return host_object; }
};

struct ViewportRenderView {
    BaseDraw* host_view = nullptr;
    BaseDraw* GetHostView() const { return host_view; }
};

constexpr UInt32 VIEWPORT_RENDER_OBJECT_BITS_NONE = 0;
constexpr Int32 VIEWPORT_RENDER_GET_DRAW_TYPE_NORMAL = 2;
constexpr Int32 VIEWPORT_RENDER_GET_DRAW_MODE_DRAW_OBJECT = 2;

class ViewportRenderObjectBaseInterface {
public:
    virtual ~ViewportRenderObjectBaseInterface() = default;
    virtual UInt32 GetRenderObjectBits() const = 0;
    virtual Int32 GetDrawTypes() const = 0;
    virtual Result GetDrawMode(const ViewportRenderObject& object, Int32& mode) = 0;
    virtual void ResetState() = 0;
    virtual Result PrepareObject(const ViewportRenderObject& object) = 0;
    virtual Result Draw(const ViewportRenderObject& object, DrawportCommandListRef& commands, const DrawPass& pass,
                        const ViewportRenderView& view) = 0;
    virtual Result DrawSinglePixel(const ViewportRenderObject& object, DrawportCommandListRef& commands,
                                   const DrawPass& pass, const ViewportRenderView& view) = 0;
    virtual Result DrawEmulated(const ViewportRenderObject& object, DrawportCommandListRef& commands,
                                const DrawPass& pass, const ViewportRenderView& view) = 0;
    virtual Result GetAllPrograms() = 0;
    virtual Bool IsClippingAllowed() const = 0;
    // The host's own slot.
    virtual Result PrivateSlot() = 0;
};

// The registry of render-object classes.
inline constexpr const char* REGISTRY_RENDER_OBJECT_CLASSES = "net.maxon.drawport.registry.renderobjectclasses";
using RenderObjectFactory = std::unique_ptr<ViewportRenderObjectBaseInterface> (*)();
// Registers a class by id in `registry` (static initialisation; the host
// reads the registry when it draws). False for an unknown registry or an id
// registered already.
bool RegisterComponentClass(const char* registry, const char* class_id, RenderObjectFactory factory);

struct RegisteredRenderObjectClass {
    std::string id;
    RenderObjectFactory factory;
};
// Host side: the render-object classes in registration order.
std::vector<RegisteredRenderObjectClass> RenderObjectClasses();

// ---- viewport-render domains --------------------------------------------------

inline constexpr const char* VIEWPORT_RENDER_DOMAIN_DECLARATION = "net.maxon.drawport.interface.viewportrender.domain";

// A domain added by a module; the domain stays while a reference lives.
class DomainRef {
public:
    DomainRef(std::string id, std::string second) : id_(std::move(id)), second_(std::move(second)) {}
    ~DomainRef();
    const std::string& id() const { return id_; }
    const std::string& second() const { return second_; }
private:
    std::string id_, second_;
};
std::shared_ptr<DomainRef> AddDomain(const char* id, const char* second);
// Host side: "<id> <second>" of every live domain.
std::vector<std::string> Domains();

// Host side: the declared modules and running their initialisers, for the
// library whose path is given (empty: every module not yet initialised).
struct DeclaredModule {
    std::string library;
    ModuleDeclaration declaration;
};
std::vector<DeclaredModule> DeclaredModules();
Result InitialiseModules();

}  // namespace maxon
