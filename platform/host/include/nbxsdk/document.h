#pragma once
#include <memory>
// Documents, render settings and render effects, and the host's list of
// open documents.

#include <memory>
#include <optional>
#include <vector>

#include "nbxsdk/nodes.h"

class BaseMaterial;
class BaseSceneHook;
class BaseVideoPost;

namespace nbx::host {
// Settings of the layer's own renderer that a scene may give per render
// setting; unset ones take the renderer's defaults.
struct RendererSettings {
    std::optional<Vector> background;
    std::optional<Int32> threads;
    std::optional<Bool> linear_workflow;
    std::optional<Float> far;
    // The pictures keep an alpha channel (what the volumes and surfaces
    // cover); without it they are opaque, the background included.
    std::optional<Bool> alpha;
    bool operator==(const RendererSettings& o) const = default;
};
}  // namespace nbx::host

class BaseVideoPost : public BaseList2D {
public:
    // A render effect of a registered video post plug-in; null otherwise.
    static BaseVideoPost* Alloc(Int32 type);
    static void Free(BaseVideoPost*& vp);
    BaseVideoPost* GetNext() const { return static_cast<BaseVideoPost*>(GeListNode::GetNext()); }
    BaseVideoPost* GetPred() const { return static_cast<BaseVideoPost*>(GeListNode::GetPred()); }
    BaseVideoPost* GetClone(Int32 flags, AliasTrans* trn) const override;

private:
    friend struct nbx::host::NodeAccess;
    explicit BaseVideoPost(Int32 type) : BaseList2D(type) {}
};

// One render setting (RDATA_* entries) with its render effects.
class RenderData : public BaseList2D {
public:
    ~RenderData() override;
    static RenderData* Alloc();
    static void Free(RenderData*& rd);
    RenderData* GetNext() const { return static_cast<RenderData*>(GeListNode::GetNext()); }
    RenderData* GetPred() const { return static_cast<RenderData*>(GeListNode::GetPred()); }

    BaseVideoPost* GetFirstVideoPost() const;
    // After `pred`, or first when null.
    void InsertVideoPost(BaseVideoPost* vp, BaseVideoPost* pred = nullptr);

    // Layer access.
    nbx::host::RendererSettings& GetRendererSettings() { return renderer_; }
    const nbx::host::RendererSettings& GetRendererSettings() const { return renderer_; }

    RenderData* GetClone(Int32 flags, AliasTrans* trn) const override;

private:
    friend struct nbx::host::NodeAccess;
    RenderData() : BaseList2D(Rbase) {}
    GeListNode* first_vp_ = nullptr;
    nbx::host::RendererSettings renderer_;
};

// Payload of MSG_DOCUMENTINFO.
struct DocumentInfoData {
    Int32 type = 0;     // MSG_DOCUMENTINFO_TYPE_*
    BaseDocument* doc = nullptr;
    Filename filename;
};

// A document: the object tree, render settings and the document settings
// (DOCUMENT_* entries of its container: time, frame rate, ranges).
// Documents are independent: evaluating one touches nothing global, so a
// thread may evaluate its own copy while another works on the original.
class BaseDocument : public BaseList2D {
public:
    ~BaseDocument() override;
    static BaseDocument* Alloc();
    static void Free(BaseDocument*& doc);

    BaseObject* GetFirstObject() const;
    // Under `parent` (first child) or after `pred`; neither: first object.
    void InsertObject(BaseObject* op, BaseObject* parent, BaseObject* pred);

    BaseObject* GetActiveObject() const;
    void SetActiveObject(BaseObject* op, Int32 mode = 0);

    BaseTime GetTime() const;
    void SetTime(const BaseTime& t);
    Int32 GetFps() const;
    void SetFps(Int32 fps);
    BaseTime GetMinTime() const;
    void SetMinTime(const BaseTime& t);
    BaseTime GetMaxTime() const;
    void SetMaxTime(const BaseTime& t);
    BaseTime GetLoopMinTime() const;
    void SetLoopMinTime(const BaseTime& t);
    BaseTime GetLoopMaxTime() const;
    void SetLoopMaxTime(const BaseTime& t);

    // The folder the document belongs to, and its file name.
    Filename GetDocumentPath() const { return path_; }
    void SetDocumentPath(const Filename& path) { path_ = path; }
    Filename GetDocumentName() const { return file_name_; }
    void SetDocumentName(const Filename& name) { file_name_ = name; }

    // Layer access: the access of the document's file as the host read it
    // (the descriptor the scene was read from) or, after a save as the
    // document, wrote it: its permission bits and the group they are for.
    // A copy the plug-in makes of the scene is no more open than that,
    // whatever the name holds by then (the scene moved away, another file
    // put under its name). `known` is false for a document that no file
    // was read into or saved as (a new scene, one read from memory).
    struct FileAccess {
        Bool known = false;
        UInt32 mode = 0;
        UInt32 gid = 0;
    };
    FileAccess GetDocumentFileAccess() const { return file_access_; }
    void SetDocumentFileAccess(const FileAccess& access) { file_access_ = access; }

    RenderData* GetFirstRenderData() const;
    RenderData* GetActiveRenderData() const;
    void SetActiveRenderData(RenderData* rd);
    // Under nothing: after `pred`, or first when null.
    void InsertRenderData(RenderData* rd, RenderData* parent = nullptr, RenderData* pred = nullptr);

    // Materials: the first, one after `pred` (first when null), and the
    // first of that name (or null).
    BaseMaterial* GetFirstMaterial() const;
    void InsertMaterial(BaseMaterial* mat, BaseMaterial* pred = nullptr);
    BaseMaterial* SearchMaterial(const String& name) const;

    // The only scene hook of this layer is the host's particle system
    // (ID_TP_MASTERSYSTEM), there once particles were given to it.
    BaseSceneHook* FindSceneHook(Int32 id) const;

    // Evaluates the document at its time: with `animation` every track
    // (objects, tags, render effects) and every emitter's particles; with
    // `expressions` the Execute of every object that asked for it in
    // AddToExecution, in priority order. Caches stay as they are.
    Bool ExecutePasses(BaseThread* bt, Bool animation, Bool expressions, Bool caches, Int32 flags);

    // A complete copy: every plug-in node's CopyTo runs once, then links that
    // pointed into this document point into the copy.
    BaseDocument* GetClone(Int32 flags, AliasTrans* trn) const override;

    // Undo: the steps added between StartUndo and EndUndo form one group
    // (nested groups join the outer one). A step keeps a copy of the node's
    // parameters as they are when it is added, whatever its kind; DoUndo
    // puts the last group's copies back (nodes gone since are skipped) and
    // answers false when there is nothing to undo.
    Bool StartUndo();
    Bool AddUndo(Int32 kind, void* data);
    Bool EndUndo();
    Bool DoUndo();

    // Layer access: the camera the scene file names, and the host
    // preferences it carries for the headless host.
    BaseObject* GetSceneCamera() const;
    void SetSceneCamera(BaseObject* op);
    BaseContainer* GetScenePreferences() { return &prefs_; }
    const BaseContainer* GetScenePreferences() const { return &prefs_; }

private:
    friend struct nbx::host::NodeAccess;
    BaseDocument();
    GeListNode* first_object_ = nullptr;
    GeListNode* first_rd_ = nullptr;
    GeListNode* first_material_ = nullptr;
    BaseLink active_object_;
    BaseLink active_rd_;
    BaseLink camera_;
    Filename path_;
    Filename file_name_;
    FileAccess file_access_;
    BaseContainer prefs_;
    struct UndoStep {
        std::shared_ptr<BaseLink> node;
        BaseContainer data;
    };
    std::vector<std::vector<UndoStep>> undo_;
    Int32 undo_depth_ = 0;
    std::shared_ptr<BaseSceneHook> particle_system_;
};

// The host's open documents. The host owns inserted documents.
BaseDocument* GetActiveDocument();
void SetActiveDocument(BaseDocument* doc);
void InsertBaseDocument(BaseDocument* doc);
// Closes an open document (or frees one that was never inserted).
void KillDocument(BaseDocument*& doc);
// Reads a scene file; null when it cannot be read (the error goes to
// standard error, warnings to the host's output as "warning" lines;
// nbx::host::load_scene_file gives both to the caller).
BaseDocument* LoadDocument(const Filename& name);
// Writes the scene file format (the only format, FORMAT_NATIVE_SCENE);
// false when it cannot be written. The document then belongs to the file
// (its folder and name), except after an autosave (SAVEDOCUMENTFLAGS_AUTOSAVE),
// a copy that leaves it where it was, or a save into memory
// (Filename::SetMemoryWriteMode), which writes no file.
Bool SaveDocument(BaseDocument* doc, const Filename& name, Int32 saveflags, Int32 format);
