// Reading scene files.
//
// Two passes over the JSON: the first makes every node (plug-in nodes run
// their Init), the second fills parameters, tracks and geometry, so links
// to any node of the scene resolve as they are read. Anything the format
// does not allow refuses the whole file, with the JSON path of the value.
// The parameters of a plug-in's objects and tags are read against the
// node's description (scene_params.h): an unknown id is a warning, a value
// of another type a refusal, an int32 that is none of its parameter's
// choices a warning (scenes of older versions hold choices their nodes
// convert, and the host keeps what it does not know), a number outside its
// parameter's range a warning, and the number is held to the range as an
// edit is. A time is refused unless it is one the host takes (time_fault).

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "scene_common.h"
#include "scene_folder.h"
#include "scene_json.h"
#include "scene_params.h"

namespace nbx::host {
namespace {

using rapidjson::Value;
using namespace scene;

// ---- the reader -------------------------------------------------------------------------

class SceneReader {
public:
    // `warnings` receives what the file holds that the host keeps without
    // knowing it, each with its JSON path.
    // `singles`: the numbers whose text gives another float than their
    // double (parse_json).
    // `opens`: the document is opened, its nodes told of the load; else the
    // text is only read back (a save's check), and the nodes, which may
    // move files of their document when told, are not told.
    SceneReader(const Value& root, const SingleValues& singles, const Filename& file,
                std::vector<std::string>* warnings, bool opens = true)
        : root_(root), singles_(singles), file_(file), warnings_(*warnings), opens_(opens) {}

    // Meant for one call per reader: the numbering, the frame rate and the lists of deferred
    // checks are not reset. The caller owns the document returned; a refusal leaves as a
    // LoadFailure.
    BaseDocument* read();

private:
    // pass 1
    BaseObject* create_object(const Value& v, const Path& p, int depth, bool in_cache);
    // The tag returned is attached to nothing yet; create_object puts it into the object's tag
    // list.
    BaseTag* create_tag(const Value& v, const Path& p, BaseObject* op);
    // pass 2
    void fill_object(BaseObject* op, const Value& v, const Path& p, int depth);
    void fill_tag(BaseTag* tag, const Value& v, const Path& p);
    // `described`: the parameters of the node's description, against
    // which ids and value types are checked (none: not checked).
    void read_params(BaseList2D* node, const Value& v, const Path& p, const NodeType* reg,
                     const scene::DescribedParams* described = nullptr);
    void read_tracks(BaseList2D* node, const Value& v, const Path& p,
                     const scene::DescribedParams* described = nullptr);
    // The described parameter `id`, or null with a warning that the node
    // has no such parameter; refuses a value of another form.
    const DescriptionResource::Param* check_param(const BaseList2D* node, const scene::DescribedParams& described,
                                                  Int32 id, const Path& p);
    void check_value(const BaseList2D* node, const DescriptionResource::Param& param, const Value& v, Int32 hint,
                     const Path& p);
    // A warning when the int32 `value` at `p` is none of the parameter's
    // choices.
    void check_choice(const BaseList2D* node, const DescriptionResource::Param& param, const GeData& value,
                      const std::string& p);
    // A number outside its parameter's range at `p`: a warning, and the
    // number the range holds it to; nothing when it is inside.
    std::optional<Float> check_range(const BaseList2D* node, const DescriptionResource::Param& param,
                                     const GeData& value, const std::string& p);
    // The parameter's value and the keys of its track held to its range.
    void hold_to_range(BaseList2D* node, const DescriptionResource::Param& param, const std::string& params_path,
                       const std::string& track_path);
    void read_node_data(GeListNode* node, const Value& owner, const Path& p);
    void read_psr(const Value& v, const Path& p, Psr* psr);
    Matrix read_matrix(const Value& v, const Path& p);
    void read_anim(BaseObject* op, const Value& v, const Path& p);
    void read_geometry(PolygonObject* op, const Value& v, const Path& p);
    void read_particles(ParticleObject* op, const Value& v, const Path& p);
    // Node graphs and the particles of other products (the end of this file).
    void read_xpresso(XPressoTag* tag, const Value& v, const Path& p);
    void read_foreign_particles(BaseObject* op, const Value& v, const Path& p);
    void read_particle_groups(const Value& v, const Path& p);
    void read_document(const Value& v, const Path& p);
    void read_render_data(const Value& v, const Path& p);
    // materials: made in pass 1, their values read in pass 2
    void create_materials(const Value& v, const Path& p);
    void fill_materials(const Value& v, const Path& p);

    BaseTime read_time(const Value& v, const Path& p);
    GeData read_value(const Value& v, const Path& p, Int32 hint, int depth);
    void read_container(BaseContainer* bc, const Value& v, const Path& p, int depth);
    BaseList2D* resolve(const Value& v, const Path& p);

    // The tree, the single-precision map and the warnings are held by reference and must outlive
    // the reader. The map is keyed by the addresses of values in this tree, so the tree may not be
    // changed or moved while it is read.
    const Value& root_;
    const SingleValues& singles_;
    Filename file_;
    // Owned by the guard in read() until that returns; the other methods use it as the place where
    // nodes are inserted and links are looked up.
    BaseDocument* doc_ = nullptr;
    // The rate at which "frame" times are turned into seconds. 30 stands when the scene gives no
    // rate; read_document replaces it before it reads its first time.
    Int32 fps_ = 30;
    // Counts up from 1 in the order objects are made in pass 1. Objects inside caches get 0 and
    // use up no number.
    Int32 next_uip_ = 1;
    // The Param pointers kept in choice_params_ and range_params_ point into these descriptions,
    // so they have to stay in place until read() has worked through both lists.
    scene::NodeDescriptions descriptions_;
    std::vector<std::string>& warnings_;
    bool opens_;
    // Parameters with choices, checked once the nodes have read the
    // document: a node converts the choices of its older versions then.
    struct ChoiceParam {
        BaseList2D* node;
        const DescriptionResource::Param* param;
        std::string path;
    };
    std::vector<ChoiceParam> choice_params_;
    // Parameters with a range, held to it once the nodes have read the
    // document: a node converts the values of its older versions then, and
    // those may lie far outside the range before they are converted.
    struct RangeParam {
        BaseList2D* node;
        const DescriptionResource::Param* param;
        std::string params_path, track_path;   // empty where the scene gives none
    };
    std::vector<RangeParam> range_params_;
    // The entry of `range_params_` of the parameter, made when missing.
    RangeParam& range_param(BaseList2D* node, const DescriptionResource::Param* param);
};

BaseTime SceneReader::read_time(const Value& v, const Path& p) {
    expect_object(v, p);
    const Value* f = find(v, "frame");
    const Value* t = find(v, "t");
    if (!f && !t) fail(p, "a time is {\"frame\": f} or {\"t\": [numerator, denominator]}");
    // With "frame" present, "t" is not an allowed key, so an object holding both is refused as
    // having an unknown key rather than one of them winning silently.
    allow_keys(v, p, {f ? "frame" : "t"});
    return time_of(f, t, p, fps_, singles_);
}

// Finds nodes that are in the document at this moment. A link to an object therefore resolves in
// pass 2 but not while pass 1 is still building, which is why read() looks up the active object
// and camera at its end.
BaseList2D* SceneReader::resolve(const Value& v, const Path& p) {
    const std::string text = get_string(v, p);
    std::string why;
    BaseList2D* n = find_node(doc_, text, &why);
    if (!n) fail(p, "bad link \"" + text + "\": " + why);
    return n;
}

void SceneReader::read_container(BaseContainer* bc, const Value& v, const Path& p, int depth) {
    expect_object(v, p);
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
        const Path q = p.child(m->name.GetString(), m->name.GetStringLength());
        // No type hint reaches the entries of a container, so the text alone decides: 1 becomes an
        // int32, 1.0 a Float, and a whole Float has to be written {"f": 1}.
        bc->SetData(param_id(m->name, q), read_value(m->value, q, DA_NIL, depth));
    }
}

// Plain JSON kinds are handled first, then the object forms. The two forms with several keys,
// "data" and "container", come before the test for exactly one key, which would refuse them.
GeData SceneReader::read_value(const Value& v, const Path& p, Int32 hint, int depth) {
    if (depth > scene::kMaxDepth) fail(p, "values nested too deeply");
    if (v.IsBool()) return GeData(v.GetBool());
    if (v.IsNumber()) {
        // The hint lets a Float parameter be written as a whole number: 5 with DA_REAL is the
        // Float 5.0, without it the int32 5. It also lifts the 32-bit limit, so 3000000000 is
        // taken as a Float and refused as an integer.
        if (v.IsDouble() || hint == DA_REAL) return GeData(get_float(v, p, singles_));
        if (!v.IsInt()) fail(p, "integer out of range");
        return GeData(Int32(v.GetInt()));
    }
    if (v.IsString()) return GeData(String(get_string(v, p)));
    // An array stands for a vector and nothing else, so it must hold exactly three numbers.
    if (v.IsArray()) return GeData(get_vector(v, p, singles_));
    if (v.IsNull()) return GeData();

    if (const Value* id = find(v, "data")) {
        allow_keys(v, p, {"data", "level", "hf"});
        const Int32 type = get_int32(*id, p.child("data"));
        CustomDataTypeClass* cls = DataTypeRegistry::find(type);
        // Gradients and in/exclude lists have value forms of their own below ("gradient", "inex"),
        // so their type numbers are refused here along with unregistered ones.
        if (!cls || type == CUSTOMDATATYPE_GRADIENT || type == CUSTOMDATATYPE_INEXCLUDE_LIST)
            fail(p.child("data"), "unknown custom data type " + std::to_string(type));
        const Value* lv = find(v, "level");
        // Without a "level" the tokens are taken to be written at the level the type is registered
        // with, the one its ReadData is given.
        const Int32 level = lv ? get_int32(*lv, p.child("level")) : DataTypeRegistry::disk_level(type);
        const Value* hf = find(v, "hf");
        if (!hf) fail(p, "custom data without \"hf\" tokens");
        // The tokens are read before the plug-in allocates its value, since a bad token throws and
        // nothing here would free that value.
        std::vector<HyperFileToken> tokens = read_tokens(*hf, p.child("hf"), singles_);
        HyperFile file(std::move(tokens));
        CustomDataType* d = cls->AllocData();
        if (!d) fail(p, "custom data type " + std::to_string(type) + " could not allocate a value");
        const bool ok =
            call_plugin(plugin_call(cls, "ReadData", type), [&] { return cls->ReadData(d, &file, level); });
        // The order matters: the value goes into `g` while `d` still exists, then the plug-in
        // frees `d`, and a failed read is refused only after that, so both outcomes pass through
        // FreeData.
        GeData g;
        if (ok) g.SetCustomDataType(type, *d);
        call_plugin(plugin_call(cls, "FreeData", type), [&] { cls->FreeData(d); });
        if (!ok) fail(p, "custom data type " + std::to_string(type) + " could not read these tokens");
        return g;
    }

    if (const Value* c = find(v, "container")) {
        allow_keys(v, p, {"container", "id"});
        BaseContainer bc;
        if (const Value* id = find(v, "id")) bc.SetId(get_int32(*id, p.child("id")));
        // Nesting is counted here, one step per container. read_value compares the count with the
        // limit of 200, which keeps this mutual recursion from running out of stack.
        read_container(&bc, *c, p.child("container"), depth + 1);
        return GeData(bc);
    }
    if (v.MemberCount() != 1) fail(p, "a value object has exactly one key");
    const auto& m = *v.MemberBegin();
    const std::string key(m.name.GetString(), m.name.GetStringLength());
    const Path q = p.child(m.name.GetString(), m.name.GetStringLength());
    // Hands over the whole object, not the member: read_time looks for the key itself and reports
    // paths from the object down.
    if (key == "frame" || key == "t") return GeData(read_time(v, p));
    if (key == "file") return GeData(Filename(String(get_path_text(m.value, q))));
    // "i" and "f" state the type outright and override the hint, so {"i": 5} stays an int32 where
    // a plain 5 would have become a Float.
    if (key == "i") return GeData(get_int32(m.value, q));
    if (key == "f") return GeData(get_float(m.value, q, singles_));
    if (key == "link") {
        GeData g;
        // A null link is a valid value, a link to nothing. It differs from a plain null, which
        // gives a GeData without a type.
        g.SetBaseList2D(m.value.IsNull() ? nullptr : resolve(m.value, q));
        return g;
    }
    if (key == "gradient") return GeData(CUSTOMDATATYPE_GRADIENT, read_gradient(m.value, q, false, singles_));
    if (key == "inex") {
        expect_array(m.value, q);
        // Entries are inserted in file order, and one with a null link is inserted too rather than
        // dropped. Missing flags count as 0.
        InExcludeData list;
        for (rapidjson::SizeType i = 0; i < m.value.Size(); ++i) {
            const Value& e = m.value[i];
            const Path ep = q.at(i);
            expect_object(e, ep);
            allow_keys(e, ep, {"link", "flags"});
            const Value* l = find(e, "link");
            if (!l) fail(ep, "an entry needs a \"link\"");
            const Value* f = find(e, "flags");
            list.InsertObject(l->IsNull() ? nullptr : resolve(*l, ep.child("link")),
                              f ? get_int32(*f, ep.child("flags")) : 0);
        }
        return GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, list);
    }
    fail(q, "unknown value form");
}

const DescriptionResource::Param* SceneReader::check_param(const BaseList2D* node,
                                                           const scene::DescribedParams& described, Int32 id,
                                                           const Path& p) {
    auto it = described.find(id);
    if (it != described.end()) return &it->second;
    warnings_.push_back(p.str() + ": parameter " + std::to_string(id) + " is not in the description of " +
                        scene::node_text(node));
    // Null stops the checks of this parameter, not its loading: read_params and read_tracks go on
    // to store the value or track under the unknown id.
    return nullptr;
}

void SceneReader::check_value(const BaseList2D* node, const DescriptionResource::Param& param, const Value& v,
                              Int32 hint, const Path& p) {
    // The form is judged from the JSON and the hint before the value is read, so a mismatch is
    // refused in terms of the parameter and the node instead of by whatever read_value would
    // stumble over.
    const Int32 form = scene::value_form(v, hint);
    // A form the reader refuses is refused by the reader, saying why.
    if (form == 0 || scene::form_suits(param, form)) return;
    fail(p, "parameter " + scene::param_label(param) + " of " + scene::node_text(node) + " takes " +
                scene::expected_text(param) + ", not " + scene::form_text(form));
}

void SceneReader::check_choice(const BaseList2D* node, const DescriptionResource::Param& param, const GeData& value,
                               const std::string& p) {
    // Values other than an int32 are passed over in silence. That matters for the deferred call in
    // read(), where the node may have replaced or removed its value since the file was read.
    if (value.GetType() != DA_LONG || is_choice(param.cycle, value.GetInt32())) return;
    warnings_.push_back(p + ": parameter " + scene::param_label(param) + " of " + scene::node_text(node) + " is " +
                        std::to_string(value.GetInt32()) + ", none of its choices: " + choices_text(param.cycle));
}

std::optional<Float> SceneReader::check_range(const BaseList2D* node, const DescriptionResource::Param& param,
                                              const GeData& value, const std::string& p) {
    // A value that is no number has no range to leave and is skipped. An int32 is compared as a
    // Float, so a parameter stored as a whole number is held to its range as well.
    if (value.GetType() != DA_REAL && value.GetType() != DA_LONG) return std::nullopt;
    const Float v = value.GetType() == DA_REAL ? value.GetFloat() : Float(value.GetInt32());
    const std::optional<Float> held = scene::held_to_range(param, v);
    if (held)
        warnings_.push_back(p + ": parameter " + scene::param_label(param) + " of " + scene::node_text(node) + " is " +
                            number_text(v) + ", outside its range " + scene::range_text(param) + ": taken as " +
                            number_text(*held));
    return held;
}

// One entry serves both the value and the track of a parameter, so hold_to_range runs once for the
// pair with both paths. The reference is good until the next call, which may grow the vector and
// move the entries; callers assign a path at once and let go of it.
SceneReader::RangeParam& SceneReader::range_param(BaseList2D* node, const DescriptionResource::Param* param) {
    for (RangeParam& r : range_params_)
        if (r.node == node && r.param == param) return r;
    return range_params_.emplace_back(RangeParam{node, param, {}, {}});
}

// Runs after the nodes were told of the load, so it looks everything up afresh: the value, the
// track and the curve may have been changed or removed by then, and a missing one is skipped.
void SceneReader::hold_to_range(BaseList2D* node, const DescriptionResource::Param& param,
                                const std::string& params_path, const std::string& track_path) {
    if (!params_path.empty()) {
        BaseContainer* bc = node->GetDataInstance();
        const GeData* v = bc->GetDataPointer(param.id);
        if (const std::optional<Float> held = v ? check_range(node, param, *v, params_path) : std::nullopt) {
            // Written before the message below is sent, so that a node answering the message finds
            // the held number in its container.
            bc->SetFloat(param.id, *held);
            // As an edit of the value would, so the node keeps the values
            // that follow it in step.
            const DescID did(DescLevel(param.id, DA_REAL, 0));
            DescriptionCheckUpdate update;
            update.descid = &did;
            update.doc = doc_;
            node->Message(MSG_DESCRIPTION_CHECKUPDATE, &update);
        }
    }
    if (track_path.empty()) return;
    CTrack* track = node->FindCTrack(DescID(param.id));
    CCurve* curve = track ? track->GetCurve() : nullptr;
    // Starts with the test for a curve, so a parameter whose track is gone leaves the loop at
    // once.
    for (Int32 k = 0; curve && k < curve->GetKeyCount(); ++k) {
        CKey* key = curve->GetKey(k);
        const std::string p = track_path + "/keys/" + std::to_string(k) + "/value";
        // The key keeps its type: the keys of a track hold one.
        if (const std::optional<Float> held = check_range(node, param, key->GetGeData(), p))
            key->SetValue(curve, *held);
    }
}

void SceneReader::read_params(BaseList2D* node, const Value& v, const Path& p, const NodeType* reg,
                              const scene::DescribedParams* described) {
    expect_object(v, p);
    BaseContainer* bc = node->GetDataInstance();
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
        const Path q = p.child(m->name.GetString(), m->name.GetStringLength());
        const Int32 id = param_id(m->name, q);
        // The hint is the type the node's registration gives for this id. Ids it does not list
        // keep DA_NIL, and the text then decides between int32 and Float.
        Int32 hint = DA_NIL;
        if (reg) {
            auto it = reg->param_types.find(id);
            if (it != reg->param_types.end()) hint = it->second;
        } else if (node->GetType() == Rbase && (id == RDATA_XRES || id == RDATA_YRES || id == RDATA_FRAMERATE)) {
            // Render settings have no registration passed in, yet width, height and frame rate are
            // Floats: a plain 1920 has to become 1920.0, or it would be stored as an int32.
            hint = DA_REAL;
        }
        if (described)
            if (const DescriptionResource::Param* param = check_param(node, *described, id, q)) {
                check_value(node, *param, m->value, hint, q);
                // Only noted here. Checking now would warn about choices of an older version that
                // the node converts itself when it is told of the load.
                if (!param->cycle.empty()) choice_params_.push_back({node, param, q.str()});
                if (param->min || param->max) range_param(node, param).params_path = q.str();
            }
        // Reached for unknown ids too, so a scene keeps the values the description does not list.
        bc->SetData(id, read_value(m->value, q, hint, 0));
    }
}

// Must follow the reading of the node's parameters, because the type of the keys is taken from the
// value its container holds at that point.
void SceneReader::read_tracks(BaseList2D* node, const Value& v, const Path& p,
                              const scene::DescribedParams* described) {
    expect_array(v, p);
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
        const Value& t = v[i];
        const Path tp = p.at(i);
        expect_object(t, tp);
        allow_keys(t, tp, {"param", "interp", "keys"});
        const Value* pid = find(t, "param");
        if (!pid) fail(tp, "a track needs \"param\"");
        const Int32 id = get_int32(*pid, tp.child("param"));
        // Each track is inserted at the end of its turn, so a second one for the same parameter is
        // found here.
        if (node->FindCTrack(DescID(id))) fail(tp.child("param"), "a second track of parameter " + std::to_string(id));
        const DescriptionResource::Param* param =
            described ? check_param(node, *described, id, tp.child("param")) : nullptr;
        if (param && (param->min || param->max)) range_param(node, param).track_path = tp.str();
        const Int32 interp = read_interp(t, tp, CINTERPOLATION_LINEAR);
        // The keys take the parameter's type; plain integers become Float
        // on a Float parameter.
        Int32 type = node->GetDataInstance()->GetType(id);
        // Owns the track until it is inserted into the node; a refusal in one of its keys frees
        // it.
        std::unique_ptr<CTrack> track(CTrack::Alloc(node, DescID(id)));
        if (const Value* ks = find(t, "keys")) {
            const Path kp = tp.child("keys");
            expect_array(*ks, kp);
            for (rapidjson::SizeType k = 0; k < ks->Size(); ++k) {
                const Value& key = (*ks)[k];
                const Path q = kp.at(k);
                expect_object(key, q);
                allow_keys(key, q, {"frame", "t", "value", "interp"});
                const BaseTime time = key_time(key, q, fps_, singles_);
                const Value* val = find(key, "value");
                if (!val) fail(q, "a key needs \"value\"");
                if (param) check_value(node, *param, *val, type, q.child("value"));
                GeData d = read_value(*val, q.child("value"), type, 0);
                // With no value in the container, the first key sets the type and the later ones
                // must match. Keys 1 and 2.5 are then refused at the second, an int32 followed by
                // a Float, while 1.0 and 2.5 pass. When the parameter holds a Float, 1 is read as
                // 1.0 and both pass.
                if (type == DA_NIL) type = d.GetType();
                if (d.GetType() != type) fail(q.child("value"), "value type differs from the parameter's");
                // The choices of keys are checked right away, unlike those of plain parameter
                // values, which wait until the nodes have been told of the load.
                if (param) check_choice(node, *param, d, q.child("value").str());
                CKey* ck = track->GetCurve()->AddKey(time);
                ck->SetGeData(nullptr, d);
                ck->SetInterpolation(nullptr, read_interp(key, q, interp));
            }
        }
        node->InsertTrackSorted(track.release());
    }
}

void SceneReader::read_node_data(GeListNode* node, const Value& owner, const Path& p) {
    const Value* hf = find(owner, "hf");
    const Value* lv = find(owner, "level");
    NodeData* nd = node->GetNodeData();
    if (!hf) {
        // A level describes the token stream, so without a stream it has no meaning and is refused
        // rather than ignored.
        if (lv) fail(p.child("level"), "a level without \"hf\" tokens");
        return;
    }
    const Path hp = p.child("hf");
    // Tested after the early return above: a built-in node without "hf" is fine, one with it has
    // nobody to read the tokens.
    if (!nd) fail(hp, "only plug-in nodes store data of their own");
    HyperFile file(read_tokens(*hf, hp, singles_));
    // Falls back to the level the node's plug-in is registered with when the file gives none.
    const Int32 level = lv ? get_int32(*lv, p.child("level")) : NodeAccess::registration(node)->disklevel;
    if (!call_plugin(plugin_call(nd, "Read", node->GetType()), [&] { return nd->Read(node, &file, level); }))
        fail(hp, "the node could not read its data");
}

// ---- objects and tags ---------------------------------------------------------------

// Frees a node that has not made it into the document.
struct NodeGuard {
    // May be null, when an Alloc failed or after release(); the destructor then does nothing.
    GeListNode* node;
    ~NodeGuard() {
        if (node) NodeAccess::destroy(node);
    }
    // Hands the node to the caller and disarms the guard. The cast is unchecked, so the type asked
    // for must be the one the node was made as.
    template <typename T>
    T* release() {
        GeListNode* n = node;
        node = nullptr;
        return static_cast<T*>(n);
    }
};

// A type no loaded plug-in registers: the scene needs a plug-in the host
// was not given.
std::string unregistered(const std::string& kind, Int32 type) {
    return "unknown " + kind + " type " + std::to_string(type) + ": no loaded plug-in registers it (the host loads " +
           "plug-ins with --plugin FILE)";
}

// Three built-in types can be written by name; every other type is given by its number, and the
// number works for those three as well.
Int32 object_type(const Value& v, const Path& p) {
    if (v.IsString()) {
        const std::string s(v.GetString(), v.GetStringLength());
        if (s == "null") return Onull;
        if (s == "light") return Olight;
        if (s == "camera") return Ocamera;
        fail(p, "unknown object type \"" + s + "\"");
    }
    return get_int32(v, p);
}

// Makes the object with its tags, children and caches, and sets its name and number. The remaining
// keys are checked against the allowed list here but read in fill_object, which relies on this
// check and does not repeat it.
BaseObject* SceneReader::create_object(const Value& v, const Path& p, int depth, bool in_cache) {
    if (depth > scene::kMaxDepth) fail(p, "objects nested too deeply");
    expect_object(v, p);
    allow_keys(v, p, {"name", "type", "psr", "matrix", "enabled", "editor_mode", "render_mode", "uip", "bits",
                      "params", "tracks", "anim", "tags", "children", "cache", "deform_cache", "points",
                      "polygons", "particles", "light", "camera", "hf", "level"});
    const Value* tv = find(v, "type");
    if (!tv) fail(p, "an object needs a \"type\"");
    const Path tp = p.child("type");
    const Int32 type = object_type(*tv, tp);
    const NodeType* reg = NodeRegistry::find(type);
    // A registered type of another kind, such as a tag's, is caught before Alloc so that the text
    // names the real mistake.
    if (reg && reg->kind != NodeKind::Object) fail(tp, "type " + std::to_string(type) + " is not an object type");
    // From here on the object has no owner but the guard, and the nested calls below can throw. It
    // is released once the object is complete.
    NodeGuard guard{BaseObject::Alloc(type)};
    if (!guard.node) {
        // A null node has two causes with different remedies: the plug-in is there but failed, or
        // no plug-in registers the type.
        if (reg) fail(tp, "the object plug-in " + std::to_string(type) + " could not make a node");
        fail(tp, unregistered("object", type));
    }
    auto* op = static_cast<BaseObject*>(guard.node);
    if (const Value* n = find(v, "name")) op->SetName(String(get_string(*n, p.child("name"))));
    // Numbered before the tags and children are made, so a parent comes before its children: the
    // first top-level object gets 1 and its first child 2. A "uip" in the file replaces this
    // number in pass 2.
    op->SetUniqueIP(in_cache ? 0 : next_uip_++);
    if (const Value* tags = find(v, "tags")) {
        const Path q = p.child("tags");
        expect_array(*tags, q);
        // Alloc may already have put a tag on the object. Tags of the file go behind it; with an
        // empty list the first one becomes the head instead. Their order follows the file, which
        // the walk in fill_object depends on.
        GeListNode* last = NodeAccess::first_tag(op);   // an emitter's particle tag
        for (rapidjson::SizeType i = 0; i < tags->Size(); ++i) {
            BaseTag* t = create_tag((*tags)[i], q.at(i), op);
            if (last) t->InsertAfter(last);
            else NodeAccess::insert_first(t, &NodeAccess::first_tag(op), op, NodeAccess::Role::Tags);
            last = t;
        }
    }
    if (const Value* ch = find(v, "children")) {
        const Path q = p.child("children");
        expect_array(*ch, q);
        // Appending behind the last child keeps the file's order; fill_object later pairs the nth
        // child with the nth entry of the array.
        BaseObject* last = nullptr;
        for (rapidjson::SizeType i = 0; i < ch->Size(); ++i) {
            BaseObject* c = create_object((*ch)[i], q.at(i), depth + 1, in_cache);
            if (last) c->InsertAfter(last);
            else c->InsertUnder(op);
            last = c;
        }
    }
    if (const Value* c = find(v, "cache")) {
        // The `true` passes down through the whole cache, so the objects below it get the number 0
        // as well. The cache object is built completely before it is attached.
        BaseObject* co = create_object(*c, p.child("cache"), depth + 1, true);
        NodeAccess::insert_first(co, &NodeAccess::cache(op), op, NodeAccess::Role::Cache);
    }
    if (const Value* c = find(v, "deform_cache")) {
        BaseObject* co = create_object(*c, p.child("deform_cache"), depth + 1, true);
        NodeAccess::insert_first(co, &NodeAccess::deform_cache(op), op, NodeAccess::Role::DeformCache);
    }
    return guard.release<BaseObject>();
}

BaseTag* SceneReader::create_tag(const Value& v, const Path& p, BaseObject*) {
    expect_object(v, p);
    allow_keys(v, p, {"type", "name", "params", "tracks", "selection", "uvw", "weights", "material", "xpresso", "hf",
                      "level"});
    const Value* tv = find(v, "type");
    if (!tv) fail(p, "a tag needs a \"type\"");
    const Path tp = p.child("type");
    const Int32 type = get_int32(*tv, tp);
    // This tag is made with the emitter, and fill_object steps over it when it pairs tags with the
    // file's entries. One listed in the file would break that pairing, so it is refused.
    if (type == Tparticle) fail(tp, "the particle tag comes with its emitter");
    const NodeType* reg = NodeRegistry::find(type);
    if (reg && reg->kind != NodeKind::Tag) fail(tp, "type " + std::to_string(type) + " is not a tag type");
    BaseTag* t = BaseTag::Alloc(type);
    if (!t) {
        if (reg) fail(tp, "the tag plug-in " + std::to_string(type) + " could not make a node");
        fail(tp, unregistered("tag", type));
    }
    if (const Value* n = find(v, "name")) {
        // The tag is in no list yet, and a name that is not a string throws, so the guard covers
        // just this step. The cases above throw before a tag exists.
        NodeGuard guard{t};
        t->SetName(String(get_string(*n, p.child("name"))));
        guard.release<BaseTag>();
    }
    return t;
}

// Parts the file leaves out keep what `psr` held, which for both callers is a fresh Psr. Keys are
// not checked here because an animation key carries others beside these three; the callers do
// that.
void SceneReader::read_psr(const Value& v, const Path& p, Psr* psr) {
    if (const Value* x = find(v, "pos")) psr->pos = get_vector(*x, p.child("pos"), singles_);
    if (const Value* x = find(v, "rot")) psr->rot = get_vector(*x, p.child("rot"), singles_);
    if (const Value* x = find(v, "scale")) psr->scale = get_vector(*x, p.child("scale"), singles_);
}

// Each of the four vectors may be missing and then keeps its value from a new Matrix.
Matrix SceneReader::read_matrix(const Value& v, const Path& p) {
    expect_object(v, p);
    allow_keys(v, p, {"off", "v1", "v2", "v3"});
    Matrix m;
    if (const Value* x = find(v, "off")) m.off = get_vector(*x, p.child("off"), singles_);
    if (const Value* x = find(v, "v1")) m.v1 = get_vector(*x, p.child("v1"), singles_);
    if (const Value* x = find(v, "v2")) m.v2 = get_vector(*x, p.child("v2"), singles_);
    if (const Value* x = find(v, "v3")) m.v3 = get_vector(*x, p.child("v3"), singles_);
    return m;
}

void SceneReader::read_anim(BaseObject* op, const Value& v, const Path& p) {
    expect_object(v, p);
    allow_keys(v, p, {"interp", "keys"});
    const Int32 interp = read_interp(v, p, CINTERPOLATION_LINEAR);
    // Built on the side and handed to the object at the end, so a refused key leaves the object's
    // animation as it was.
    auto anim = std::make_unique<TransformAnimation>();
    if (const Value* ks = find(v, "keys")) {
        const Path kp = p.child("keys");
        expect_array(*ks, kp);
        for (rapidjson::SizeType i = 0; i < ks->Size(); ++i) {
            const Value& key = (*ks)[i];
            const Path q = kp.at(i);
            expect_object(key, q);
            allow_keys(key, q, {"frame", "t", "pos", "rot", "scale", "matrix", "interp"});
            TransformAnimation::Key k;
            k.time = key_time(key, q, fps_, singles_);
            k.interpolation = read_interp(key, q, interp);
            if (const Value* m = find(key, "matrix")) {
                // A matrix already contains position, rotation and scale, so a key giving both
                // would be ambiguous and is refused.
                if (find(key, "pos") || find(key, "rot") || find(key, "scale"))
                    fail(q, "a key has a \"matrix\" or pos/rot/scale, not both");
                std::string why;
                // Keys are stored as position, rotation and scale, so a matrix is taken apart
                // first. Some matrices cannot be; matrix_to_psr then says why and the key is
                // refused.
                if (!matrix_to_psr(read_matrix(*m, q.child("matrix")), &k.psr, &why)) fail(q.child("matrix"), why);
            } else {
                read_psr(key, q, &k.psr);
            }
            anim->keys.push_back(k);
        }
    }
    // The file may list its keys in another order than that of time. The sort is stable, so two
    // keys at the same time keep the order they have in the file.
    std::stable_sort(anim->keys.begin(), anim->keys.end(),
                     [](const TransformAnimation::Key& a, const TransformAnimation::Key& b) {
                         return a.time.Get() < b.time.Get();
                     });
    NodeAccess::anim(op) = std::move(anim);
}

// The points come first because the polygon indices are checked against their number. Either of
// the two may be missing; polygons without points are refused at their first index.
void SceneReader::read_geometry(PolygonObject* op, const Value& v, const Path& p) {
    std::vector<Vector>& pts = NodeAccess::points(op);
    if (const Value* pv = find(v, "points")) {
        const Path q = p.child("points");
        expect_array(*pv, q);
        pts.resize(pv->Size());
        for (rapidjson::SizeType i = 0; i < pv->Size(); ++i) pts[i] = get_vector((*pv)[i], q.at(i), singles_);
    }
    if (const Value* pv = find(v, "polygons")) {
        const Path q = p.child("polygons");
        expect_array(*pv, q);
        std::vector<CPolygon>& polys = NodeAccess::polygons(op);
        polys.resize(pv->Size());
        for (rapidjson::SizeType i = 0; i < pv->Size(); ++i) {
            const Value& e = (*pv)[i];
            const Path r = q.at(i);
            if (!e.IsArray() || (e.Size() != 3 && e.Size() != 4)) fail(r, "a polygon is [a, b, c] or [a, b, c, d]");
            Int32 idx[4];
            for (rapidjson::SizeType k = 0; k < e.Size(); ++k) {
                idx[k] = get_int32(e[k], r.at(k));
                // The sign is tested before the cast, which would turn a negative index into a
                // huge one. With 8 points the indices 0 to 7 pass and 8 is refused.
                if (idx[k] < 0 || static_cast<size_t>(idx[k]) >= pts.size())
                    fail(r.at(k), "point index " + std::to_string(idx[k]) + " out of range");
            }
            // Three entries use the three-point constructor, so idx[3], which was not set for
            // them, is not read.
            polys[i] = e.Size() == 3 ? CPolygon(idx[0], idx[1], idx[2]) : CPolygon(idx[0], idx[1], idx[2], idx[3]);
        }
    }
}

void SceneReader::read_particles(ParticleObject* op, const Value& v, const Path& p) {
    expect_array(v, p);
    auto& sets = op->GetParticleSets();
    // The sets of the file replace whatever the object was made with.
    sets.clear();
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
        const Value& e = v[i];
        const Path q = p.at(i);
        expect_object(e, q);
        allow_keys(e, q, {"frame", "pos", "vel", "age", "flags"});
        ParticleSet set;
        const Value* f = find(e, "frame");
        if (!f) fail(q, "a particle set needs \"frame\"");
        // "frame" is known to be there, so passing null for "t" is fine. time_of makes the time
        // frame/fps and checks it; the set stores just the numerator, the frame itself.
        set.frame = time_of(f, nullptr, q, fps_, singles_).GetNumerator();   // a frame as any time
        const Value* pos = find(e, "pos");
        if (!pos) fail(q, "a particle set needs \"pos\"");
        expect_array(*pos, q.child("pos"));
        // The number of positions fixes the length of the other arrays of this set.
        const size_t n = pos->Size();
        set.pos.resize(n);
        for (rapidjson::SizeType k = 0; k < n; ++k) set.pos[k] = get_vector((*pos)[k], q.child("pos").at(k), singles_);
        // Checks that an optional array has one entry per particle before it is indexed, and
        // answers its path for the loop that follows. 4 velocities for 5 positions are refused. An
        // array that is absent leaves its vector empty.
        auto sized = [&](const char* key, const Value& a) {
            const Path r = q.child(key);
            expect_array(a, r);
            if (a.Size() != n) fail(r, std::to_string(a.Size()) + " entries for " + std::to_string(n) + " particles");
            return r;
        };
        if (const Value* a = find(e, "vel")) {
            const Path r = sized("vel", *a);
            set.vel.resize(n);
            for (rapidjson::SizeType k = 0; k < n; ++k) set.vel[k] = get_vector((*a)[k], r.at(k), singles_);
        }
        if (const Value* a = find(e, "age")) {
            const Path r = sized("age", *a);
            set.age.resize(n);
            for (rapidjson::SizeType k = 0; k < n; ++k) set.age[k] = get_float((*a)[k], r.at(k), singles_);
        }
        if (const Value* a = find(e, "flags")) {
            const Path r = sized("flags", *a);
            set.flags.resize(n);
            for (rapidjson::SizeType k = 0; k < n; ++k) set.flags[k] = get_int32((*a)[k], r.at(k));
        }
        sets.push_back(std::move(set));
    }
    // Sets are left in frame order whatever the order in the file; sets of the same frame keep
    // theirs.
    std::stable_sort(sets.begin(), sets.end(), [](const ParticleSet& a, const ParticleSet& b) { return a.frame < b.frame; });
}

// Second pass over the same JSON object that create_object read, with `op` the node made from it.
// The steps are ordered: parameters before tracks, which take their type from them, and geometry
// before tags, whose sizes are checked against it.
void SceneReader::fill_object(BaseObject* op, const Value& v, const Path& p, int depth) {
    const Int32 type = op->GetType();
    const Value* psr = find(v, "psr");
    const Value* mat = find(v, "matrix");
    if (psr && mat) fail(p, "an object has \"psr\" or \"matrix\", not both");
    if (psr) {
        const Path q = p.child("psr");
        expect_object(*psr, q);
        allow_keys(*psr, q, {"pos", "rot", "scale"});
        Psr form;
        read_psr(*psr, q, &form);
        // Sets the matrix without deriving a new psr from it, then stores the file's values
        // unchanged. Taking angles back out of a matrix can give others for the same rotation: a
        // turn of 370 degrees would return as 10, and animation or a later save would see the
        // difference.
        NodeAccess::set_ml_keep_psr(op, psr_to_matrix(form));
        NodeAccess::psr(op) = form;
    } else if (mat) {
        op->SetMl(read_matrix(*mat, p.child("matrix")));
    }
    if (const Value* x = find(v, "enabled")) op->SetDeformMode(get_bool(*x, p.child("enabled")));
    // Looks the key up without a null test, so it may be called only for a key that is present, as
    // the two uses below make sure.
    auto mode = [&](const char* key) {
        const Int32 m = get_int32(*find(v, key), p.child(key));
        if (m < MODE_ON || m > MODE_UNDEF) fail(p.child(key), "a mode is 0 (on), 1 (off) or 2 (inherit)");
        return m;
    };
    if (find(v, "editor_mode")) op->SetEditorMode(mode("editor_mode"));
    if (find(v, "render_mode")) op->SetRenderMode(mode("render_mode"));
    // Replaces the number handed out in pass 1.
    if (const Value* x = find(v, "uip")) op->SetUniqueIP(get_int32(*x, p.child("uip")));
    if (const Value* x = find(v, "bits")) op->SetAllBits(get_int32(*x, p.child("bits")));
    // Null for a type without a description; its parameters and tracks are then read with no check
    // of ids, forms, choices or ranges.
    const scene::DescribedParams* described = descriptions_.find(type);
    if (const Value* x = find(v, "params"))
        read_params(op, *x, p.child("params"), NodeAccess::registration(op), described);

    // The "light" and "camera" members are shorthands written into the same container as the
    // parameters. Coming after "params" they win where both set one id, and coming before "tracks"
    // they supply the type for its keys.
    BaseContainer* bc = op->GetDataInstance();
    if (const Value* x = find(v, "light")) {
        const Path q = p.child("light");
        if (type != Olight) fail(q, "only lights have \"light\"");
        expect_object(*x, q);
        allow_keys(*x, q, {"kind", "color", "intensity", "shadow"});
        if (const Value* k = find(*x, "kind")) {
            const std::string s = get_string(*k, q.child("kind"));
            if (s == "point") bc->SetInt32(LIGHT_KIND, LIGHT_KIND_POINT);
            else if (s == "distant") bc->SetInt32(LIGHT_KIND, LIGHT_KIND_DISTANT);
            else fail(q.child("kind"), "a light is \"point\" or \"distant\"");
        }
        if (const Value* c = find(*x, "color")) bc->SetVector(LIGHT_COLOR, get_vector(*c, q.child("color"), singles_));
        if (const Value* c = find(*x, "intensity"))
            bc->SetFloat(LIGHT_INTENSITY, get_float(*c, q.child("intensity"), singles_));
        if (const Value* c = find(*x, "shadow")) bc->SetBool(LIGHT_SHADOW, get_bool(*c, q.child("shadow")));
    }
    if (const Value* x = find(v, "camera")) {
        const Path q = p.child("camera");
        if (type != Ocamera) fail(q, "only cameras have \"camera\"");
        expect_object(*x, q);
        allow_keys(*x, q, {"focal", "aperture"});
        if (const Value* c = find(*x, "focal")) bc->SetFloat(CAMERA_FOCUS, get_float(*c, q.child("focal"), singles_));
        if (const Value* c = find(*x, "aperture"))
            bc->SetFloat(CAMERA_APERTURE, get_float(*c, q.child("aperture"), singles_));
    }
    if (const Value* x = find(v, "tracks")) read_tracks(op, *x, p.child("tracks"), described);
    if (const Value* x = find(v, "anim")) read_anim(op, *x, p.child("anim"));
    if (find(v, "points") || find(v, "polygons")) {
        // Names the member that is there, points before polygons, so the path in the refusal
        // exists in the file.
        if (type != Opolygon) fail(p.child(find(v, "points") ? "points" : "polygons"), "only polygon objects have geometry");
        read_geometry(static_cast<PolygonObject*>(op), v, p);
    }
    if (const Value* x = find(v, "particles")) {
        if (type == Oparticle) read_particles(static_cast<ParticleObject*>(op), *x, p.child("particles"));
        else read_foreign_particles(op, *x, p.child("particles"));
    }
    // The plug-in's own data is read when the parameters, tracks and geometry of the node are in
    // place, but before its tags and children are filled.
    read_node_data(op, v, p);

    if (const Value* tags = find(v, "tags")) {
        const Path q = p.child("tags");
        BaseTag* t = op->GetFirstTag();
        // Walks the tag list in step with the array. The emitter's own particle tag has no entry
        // in the file and is stepped over, so tag and entry stay paired.
        for (rapidjson::SizeType i = 0; i < tags->Size(); ++i, t = t->GetNext()) {
            while (t->GetType() == Tparticle) t = t->GetNext();
            fill_tag(t, (*tags)[i], q.at(i));
        }
    }
    if (const Value* ch = find(v, "children")) {
        const Path q = p.child("children");
        // Relies on pass 1 having appended one child per entry in the same order; nothing may add
        // or remove children between the passes.
        BaseObject* c = op->GetDown();
        for (rapidjson::SizeType i = 0; i < ch->Size(); ++i, c = c->GetNext()) fill_object(c, (*ch)[i], q.at(i), depth + 1);
    }
    // The cache exists because create_object made one for this same key.
    if (const Value* c = find(v, "cache")) fill_object(op->GetCache(), *c, p.child("cache"), depth + 1);
    if (const Value* c = find(v, "deform_cache")) fill_object(op->GetDeformCache(), *c, p.child("deform_cache"), depth + 1);
}

void SceneReader::fill_tag(BaseTag* tag, const Value& v, const Path& p) {
    const Int32 type = tag->GetType();
    BaseObject* op = tag->GetObject();
    // Null when the tag sits on something other than a polygon object. The array lengths below are
    // then accepted as given, since there is no geometry to compare them with.
    auto* poly = op && op->GetType() == Opolygon ? static_cast<PolygonObject*>(op) : nullptr;
    // Answers a member that belongs to a single tag type, or null when it is absent. Its presence
    // on another type is refused, which is also what makes the casts below valid.
    auto only = [&](const char* key, Int32 t) {
        const Value* x = find(v, key);
        if (x && type != t) fail(p.child(key), "only tags of type " + std::to_string(t) + " have \"" + key + "\"");
        return x;
    };
    const scene::DescribedParams* described = descriptions_.find(type);
    if (const Value* x = find(v, "params"))
        read_params(tag, *x, p.child("params"), NodeAccess::registration(tag), described);
    if (const Value* x = find(v, "tracks")) read_tracks(tag, *x, p.child("tracks"), described);
    if (const Value* x = only("selection", Tpolygonselection)) {
        const Path q = p.child("selection");
        expect_array(*x, q);
        BaseSelect* sel = static_cast<SelectionTag*>(tag)->GetBaseSelect();
        for (rapidjson::SizeType i = 0; i < x->Size(); ++i) {
            const Value& r = (*x)[i];
            const Path rp = q.at(i);
            if (!r.IsArray() || r.Size() != 2) fail(rp, "a range is [first, last]");
            const Int32 a = get_int32(r[0], rp.at(0)), b = get_int32(r[1], rp.at(1));
            // The range includes both ends: [2, 4] selects 2, 3 and 4. Several ranges add to the
            // same selection.
            if (!sel->SelectRange(a, b)) fail(rp, "a range needs 0 <= first <= last");
        }
    }
    if (const Value* x = only("uvw", Tuvw)) {
        const Path q = p.child("uvw");
        expect_array(*x, q);
        // Needs the polygons of the object to be loaded already, which holds because fill_object
        // reads geometry before it fills tags.
        if (poly && static_cast<Int32>(x->Size()) != poly->GetPolygonCount())
            fail(q, std::to_string(x->Size()) + " entries for " + std::to_string(poly->GetPolygonCount()) + " polygons");
        auto& uvw = NodeAccess::uvw(static_cast<UVWTag*>(tag));
        uvw.resize(x->Size());
        for (rapidjson::SizeType i = 0; i < x->Size(); ++i) {
            const Value& c = (*x)[i];
            const Path cp = q.at(i);
            if (!c.IsArray() || c.Size() != 4) fail(cp, "a polygon's UVW is four [u, v, w]");
            uvw[i] = UVWStruct{get_vector(c[0], cp.at(0), singles_), get_vector(c[1], cp.at(1), singles_),
                               get_vector(c[2], cp.at(2), singles_), get_vector(c[3], cp.at(3), singles_)};
        }
    }
    if (const Value* x = only("weights", Tvertexmap)) {
        const Path q = p.child("weights");
        expect_array(*x, q);
        if (poly && static_cast<Int32>(x->Size()) != poly->GetPointCount())
            fail(q, std::to_string(x->Size()) + " weights for " + std::to_string(poly->GetPointCount()) + " points");
        auto& w = NodeAccess::weights(static_cast<VertexMapTag*>(tag));
        w.resize(x->Size());
        for (rapidjson::SizeType i = 0; i < x->Size(); ++i) {
            // Weights are stored in single precision, so they go through get_float32: each text is
            // rounded once, and a number too large for a float is refused.
            w[i] = get_float32((*x)[i], q.at(i), singles_);
        }
    }
    if (const Value* x = only("material", Ttexture))
        static_cast<TextureTag*>(tag)->SetMaterialName(String(get_string(*x, p.child("material"))));
    if (const Value* x = only("xpresso", Texpresso)) read_xpresso(static_cast<XPressoTag*>(tag), *x, p.child("xpresso"));
    read_node_data(tag, v, p);
}

// ---- materials ------------------------------------------------------------------------
//
// "materials": [{"name", "params", "channels": {"0": {"shader": {"name",
// "kind", "params"}}}}]; a channel without "shader" has none. Kinds are
// the layer's test shaders: "constant", "linear_ramp", "hash_noise".

void SceneReader::create_materials(const Value& v, const Path& p) {
    expect_array(v, p);
    BaseMaterial* last = nullptr;
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
        const Value& e = v[i];
        const Path q = p.at(i);
        expect_object(e, q);
        allow_keys(e, q, {"name", "params", "channels"});
        BaseMaterial* mat = BaseMaterial::Alloc(Mmaterial);
        // Inserted before its name and channels are read: if one of them is refused, the material
        // already belongs to the document and needs no guard of its own. Inserting behind `last`
        // keeps the file's order for fill_materials.
        doc_->InsertMaterial(mat, last);
        last = mat;
        if (const Value* x = find(e, "name")) mat->SetName(String(get_string(*x, q.child("name"))));
        const Value* chs = find(e, "channels");
        if (!chs) continue;
        const Path cp = q.child("channels");
        expect_object(*chs, cp);
        for (auto m = chs->MemberBegin(); m != chs->MemberEnd(); ++m) {
            const Path chp = cp.child(m->name.GetString(), m->name.GetStringLength());
            const Int32 id = param_id(m->name, chp);
            if (id < 0) fail(chp, "a channel number is not negative");
            expect_object(m->value, chp);
            allow_keys(m->value, chp, {"shader"});
            // Stays null for a channel without a "shader"; the channel is still created below,
            // with no shader in it.
            BaseShader* shader = nullptr;
            if (const Value* s = find(m->value, "shader")) {
                const Path sp = chp.child("shader");
                expect_object(*s, sp);
                allow_keys(*s, sp, {"name", "kind", "params"});
                const Value* k = find(*s, "kind");
                if (!k) fail(sp, "a shader needs a \"kind\"");
                const std::string kind = get_string(*k, sp.child("kind"));
                ShaderKind sk;
                if (kind == "constant") sk = ShaderKind::Constant;
                else if (kind == "linear_ramp") sk = ShaderKind::LinearRamp;
                else if (kind == "hash_noise") sk = ShaderKind::HashNoise;
                else fail(sp.child("kind"), "unknown shader kind \"" + kind + "\" (constant, linear_ramp, hash_noise)");
                shader = BaseShader::Alloc(Xbase);
                shader->SetShaderKind(sk);
                if (const Value* x = find(*s, "name")) shader->SetName(String(get_string(*x, sp.child("name"))));
            }
            mat->SetChannel(id, shader);
        }
    }
}

// Pairs materials with entries by position. Pass 1 has checked the shape and keys of each entry,
// so the arrays and objects are walked here without testing them again.
void SceneReader::fill_materials(const Value& v, const Path& p) {
    BaseMaterial* mat = doc_->GetFirstMaterial();
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i, mat = mat->GetNext()) {
        const Value& e = v[i];
        const Path q = p.at(i);
        // Materials and shaders are read without a registration, so no hints apply: a whole number
        // is stored as an int32 and a Float needs its point.
        if (const Value* x = find(e, "params")) read_params(mat, *x, q.child("params"), nullptr);
        const Value* chs = find(e, "channels");
        if (!chs) continue;
        for (auto m = chs->MemberBegin(); m != chs->MemberEnd(); ++m) {
            const Value* s = find(m->value, "shader");
            const Value* x = s ? find(*s, "params") : nullptr;
            if (!x) continue;
            const Path channels = q.child("channels");
            const Path chp = channels.child(m->name.GetString(), m->name.GetStringLength());
            // The channel and its shader exist: pass 1 made them from this same key, and entries
            // without shader parameters were skipped just above.
            BaseShader* shader = mat->GetChannel(param_id(m->name, chp))->GetShader();
            read_params(shader, *x, chp.child("shader").child("params"), nullptr);
        }
    }
}

// ---- document and render settings ----------------------------------------------------

void SceneReader::read_document(const Value& v, const Path& p) {
    expect_object(v, p);
    // "active_object" and "active_camera" are allowed here but not read: the objects they name do
    // not exist yet, so read() resolves them after pass 2.
    allow_keys(v, p, {"fps", "time", "min", "max", "preview", "active_object", "active_camera", "path", "params"});
    // The rate first: the times of the parameters are frames at it.
    if (const Value* x = find(v, "fps")) {
        fps_ = get_int32(*x, p.child("fps"));
        if (fps_ < 1 || fps_ > 100000) fail(p.child("fps"), "frame rate out of range (1 to 100000)");
    }
    // Read before any object exists, so a link among these parameters finds no node. The rate is
    // set afterwards and has the last word where a parameter touches it too.
    if (const Value* x = find(v, "params")) read_params(doc_, *x, p.child("params"), nullptr);
    doc_->SetFps(fps_);
    if (const Value* x = find(v, "time")) doc_->SetTime(read_time(*x, p.child("time")));
    if (const Value* x = find(v, "min")) doc_->SetMinTime(read_time(*x, p.child("min")));
    if (const Value* x = find(v, "max")) doc_->SetMaxTime(read_time(*x, p.child("max")));
    if (const Value* x = find(v, "preview")) {
        const Path q = p.child("preview");
        if (!x->IsArray() || x->Size() != 2) fail(q, "expected [start, end]");
        doc_->SetLoopMinTime(read_time((*x)[0], q.at(0)));
        doc_->SetLoopMaxTime(read_time((*x)[1], q.at(1)));
    }
    // The document's folder is the file's; a copy written elsewhere (the
    // autosave) names it relative to itself. An absolute folder, which
    // older versions wrote into every saved scene, would send a copy's
    // frames into the original's cache folders: it is ignored.
    if (const Value* x = find(v, "path")) {
        const std::string text = get_path_text(*x, p.child("path"));
        // A relative folder is taken from the folder of the scene file: "../shots" in a file in
        // /proj/cache gives /proj/shots. It replaces the folder that read() set from the file
        // name.
        if (const std::optional<Filename> folder = scene::stored_folder(text, scene::folder_of(file_)))
            doc_->SetDocumentPath(*folder);
        else
            warnings_.push_back(p.child("path").str() + ": the absolute folder \"" + text +
                                "\" is ignored: the document's folder is the folder its file is in");
    }
}

void SceneReader::read_render_data(const Value& v, const Path& p) {
    expect_array(v, p);
    bool have_active = false;
    RenderData* rd = doc_->GetFirstRenderData();
    // Settings were made in pass 1, one per entry and in order, so the list and the array are
    // walked together. The same holds for the render effects further down.
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i, rd = rd->GetNext()) {
        const Value& e = v[i];
        const Path q = p.at(i);
        if (const Value* x = find(e, "name")) rd->SetName(String(get_string(*x, q.child("name"))));
        // "active": false is accepted and has no effect; it still has to be a boolean. Two
        // settings marked true would leave the choice to their order, so the second is refused.
        if (const Value* x = find(e, "active"); x && get_bool(*x, q.child("active"))) {
            if (have_active) fail(q.child("active"), "a second active render setting");
            have_active = true;
            doc_->SetActiveRenderData(rd);
        }
        if (const Value* x = find(e, "params")) read_params(rd, *x, q.child("params"), nullptr);
        if (const Value* x = find(e, "nbx")) {
            const Path r = q.child("nbx");
            expect_object(*x, r);
            allow_keys(*x, r, {"background", "threads", "linear_workflow", "far", "alpha"});
            // Changed in place, so members the file leaves out keep what the new render setting
            // holds.
            RendererSettings& s = rd->GetRendererSettings();
            if (const Value* y = find(*x, "background")) s.background = get_vector(*y, r.child("background"), singles_);
            if (const Value* y = find(*x, "threads")) {
                s.threads = get_int32(*y, r.child("threads"));
                if (*s.threads < 1) fail(r.child("threads"), "at least one thread");
            }
            if (const Value* y = find(*x, "linear_workflow")) s.linear_workflow = get_bool(*y, r.child("linear_workflow"));
            if (const Value* y = find(*x, "far")) s.far = get_float(*y, r.child("far"), singles_);
            if (const Value* y = find(*x, "alpha")) s.alpha = get_bool(*y, r.child("alpha"));
        }
        if (const Value* vps = find(e, "video_posts")) {
            const Path r = q.child("video_posts");
            BaseVideoPost* vp = rd->GetFirstVideoPost();
            for (rapidjson::SizeType k = 0; k < vps->Size(); ++k, vp = vp->GetNext()) {
                const Value& ve = (*vps)[k];
                const Path vq = r.at(k);
                if (const Value* x = find(ve, "name")) vp->SetName(String(get_string(*x, vq.child("name"))));
                // Effects get type hints from their registration but no description, so unknown
                // ids and unsuitable forms bring no warning or refusal here, unlike with objects
                // and tags.
                if (const Value* x = find(ve, "params")) read_params(vp, *x, vq.child("params"), NodeAccess::registration(vp));
                if (const Value* x = find(ve, "tracks")) read_tracks(vp, *x, vq.child("tracks"));
                read_node_data(vp, ve, vq);
            }
        }
    }
}

void create_render_data(BaseDocument* doc, const Value& v, const Path& p) {
    expect_array(v, p);
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
        const Value& e = v[i];
        const Path q = p.at(i);
        expect_object(e, q);
        allow_keys(e, q, {"name", "active", "params", "nbx", "video_posts"});
        RenderData* rd = RenderData::Alloc();
        // The setting joins the document before its effects are read, so it has an owner when one
        // of them is refused.
        NodeAccess::insert_last(rd, &NodeAccess::first_render_data(doc), doc, NodeAccess::Role::RenderData);
        const Value* vps = find(e, "video_posts");
        if (!vps) continue;
        const Path r = q.child("video_posts");
        expect_array(*vps, r);
        for (rapidjson::SizeType k = 0; k < vps->Size(); ++k) {
            const Value& ve = (*vps)[k];
            const Path vq = r.at(k);
            expect_object(ve, vq);
            allow_keys(ve, vq, {"type", "name", "params", "tracks", "hf", "level"});
            const Value* tv = find(ve, "type");
            if (!tv) fail(vq, "a render effect needs a \"type\"");
            const Int32 type = get_int32(*tv, vq.child("type"));
            const NodeType* reg = NodeRegistry::find(type);
            // A type registered as something else is reported as unregistered too. Unlike objects,
            // which have built-in types, an effect must be registered.
            if (!reg || reg->kind != NodeKind::VideoPost)
                fail(vq.child("type"), unregistered("render effect", type));
            BaseVideoPost* vp = BaseVideoPost::Alloc(type);
            if (!vp) fail(vq.child("type"), "the render effect plug-in " + std::to_string(type) + " could not make a node");
            // Appended at the end, so read_render_data meets the effects in the order of the file.
            NodeAccess::insert_last(vp, &NodeAccess::first_video_post(rd), rd, NodeAccess::Role::VideoPosts);
        }
    }
}

BaseDocument* SceneReader::read() {
    // The empty path stands for the root of the JSON text; the paths of all refusals below grow
    // from it.
    const Path p;
    expect_object(root_, p);
    allow_keys(root_, p, {"format", "version", "document", "world_prefs", "render_data", "objects", "materials",
                          "particle_groups"});
    const Value* fmt = find(root_, "format");
    if (!fmt || !fmt->IsString() || std::string(fmt->GetString()) != scene::kFormat)
        fail(p.child("format"), "not a scene file (\"format\" must be \"nbxscene\")");
    const Value* ver = find(root_, "version");
    if (!ver) fail(p.child("version"), "no \"version\"");
    if (get_int32(*ver, p.child("version")) != scene::kVersion) fail(p.child("version"), "unsupported version");

    // Owns the document until one of the two returns that release it. A throw from either pass
    // destroys it with what was inserted so far.
    NodeGuard guard{BaseDocument::Alloc()};
    doc_ = static_cast<BaseDocument*>(guard.node);
    // Set before "document" is read, because a relative "path" in there may override the folder. A
    // text read from memory has no file and keeps the document's own folder and name.
    if (file_.Content()) {
        doc_->SetDocumentPath(scene::folder_of(file_));
        doc_->SetDocumentName(file_.GetFile());
    }
    const Value* dv = find(root_, "document");
    // The document settings come before pass 1 because they fix the frame rate, and pass 2 turns
    // frames into times with it.
    if (dv) read_document(*dv, p.child("document"));
    else doc_->SetFps(fps_);

    // Pass 1: every node.
    const Value* materials = find(root_, "materials");
    if (materials) create_materials(*materials, p.child("materials"));
    const Value* objects = find(root_, "objects");
    if (objects) {
        const Path q = p.child("objects");
        expect_array(*objects, q);
        BaseObject* last = nullptr;
        for (rapidjson::SizeType i = 0; i < objects->Size(); ++i) {
            // Top-level objects start at depth 0 outside a cache; each child or cache level adds
            // one.
            BaseObject* op = create_object((*objects)[i], q.at(i), 0, false);
            if (last) op->InsertAfter(last);
            else NodeAccess::insert_first(op, &NodeAccess::first_object(doc_), doc_, NodeAccess::Role::Objects);
            last = op;
        }
    }
    const Value* rds = find(root_, "render_data");
    if (rds) create_render_data(doc_, *rds, p.child("render_data"));

    // Pass 2: values, which may link to any node.
    if (objects) {
        const Path q = p.child("objects");
        // Same order as in pass 1, so the nth object belongs to the nth entry. Everything that may
        // hold a link is read from here on.
        BaseObject* op = doc_->GetFirstObject();
        for (rapidjson::SizeType i = 0; i < objects->Size(); ++i, op = op->GetNext())
            fill_object(op, (*objects)[i], q.at(i), 0);
    }
    if (rds) read_render_data(*rds, p.child("render_data"));
    if (materials) fill_materials(*materials, p.child("materials"));
    if (const Value* x = find(root_, "particle_groups")) read_particle_groups(*x, p.child("particle_groups"));
    // Read after the nodes exist, so the preferences may hold links to them.
    if (const Value* x = find(root_, "world_prefs"))
        read_container(doc_->GetScenePreferences(), *x, p.child("world_prefs"), 0);
    if (dv) {
        const Path q = p.child("document");
        if (const Value* x = find(*dv, "active_object")) {
            BaseList2D* n = resolve(*x, q.child("active_object"));
            // A node path can also lead to a tag ("/A@Fire source"), which must not be cast to an
            // object.
            if (NodeAccess::role(n) == NodeAccess::Role::Tags) fail(q.child("active_object"), "not an object");
            doc_->SetActiveObject(static_cast<BaseObject*>(n));
        }
        if (const Value* x = find(*dv, "active_camera")) {
            BaseList2D* n = resolve(*x, q.child("active_camera"));
            if (NodeAccess::role(n) == NodeAccess::Role::Tags) fail(q.child("active_camera"), "not an object");
            doc_->SetSceneCamera(static_cast<BaseObject*>(n));
        }
    }

    // What follows warns and holds values, and never refuses.
    if (!opens_) return guard.release<BaseDocument>();
    // Built once and sent to each node below; its file name is empty when the text did not come
    // from a file.
    DocumentInfoData info;
    info.type = MSG_DOCUMENTINFO_TYPE_LOAD;
    info.doc = doc_;
    info.filename = file_;
    // Sent when every value, track and link is in place, so a node can convert data of its older
    // versions with the whole scene at hand.
    for_each_node(doc_, [&](BaseList2D* n) { n->Message(MSG_DOCUMENTINFO, &info); });
    // Fetches the value again instead of using the one read from the file: the node may have
    // converted it in the message above, and then there is nothing to warn of.
    for (const ChoiceParam& c : choice_params_)
        check_choice(c.node, *c.param, c.node->GetDataInstance()->GetData(c.param->id), c.path);
    // Comes after the messages for the same reason. Holding first would cut an old value to the
    // range before its node could convert it, and the original number would be lost.
    for (const RangeParam& r : range_params_) hold_to_range(r.node, *r.param, r.params_path, r.track_path);
    return guard.release<BaseDocument>();
}

// Builds the document tree from the reader's events and keeps the JSON
// path of the value being read, so a syntax error can say where it is.
// Numbers arrive as their text and are converted here, exactly: the
// reader's own full-precision conversion of RapidJSON 1.1.0 returns
// garbage (or crashes) for long runs of zero digits. A number whose text
// rounds to another float than its double does is noted with its float and
// its place among the document's numbers (the tree's values move while it
// is built).
class DomBuilder {
public:
    // Receives the reader's events and passes them on to `d`, which builds the tree. A method that
    // answers false stops the parse.
    explicit DomBuilder(rapidjson::Document& d) : d_(d) {}

    struct Single {
        size_t number;   // the how-manieth number of the document, from 0
        Float32 value;
    };

    bool Null() { return scalar() && d_.Null(); }
    bool Bool(bool b) { return scalar() && d_.Bool(b); }
    // The reader's handler interface asks for these number methods, but with numbers delivered as
    // text they arrive at RawNumber instead.
    bool Int(int i) { return scalar() && d_.Int(i); }
    bool Uint(unsigned u) { return scalar() && d_.Uint(u); }
    bool Int64(int64_t i) { return scalar() && d_.Int64(i); }
    bool Uint64(uint64_t u) { return scalar() && d_.Uint64(u); }
    bool Double(double v) { return scalar() && d_.Double(v); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return scalar() && d_.String(s, n, copy); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const char* end = s + n;
        const bool whole = std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end;
        if (whole) {
            int64_t i = 0;
            // Whole numbers are tried as signed, then as unsigned 64-bit integers, so they stay
            // exact. One beyond both, such as 18446744073709551616, falls through and becomes a
            // double.
            if (std::from_chars(s, end, i).ec == std::errc()) {
                // note_single must run exactly once per number put into the tree, since it also
                // counts them and find_singles matches by that count.
                note_single(s, end, static_cast<double>(i));
                return scalar() && d_.Int64(i);
            }
            uint64_t u = 0;
            if (std::from_chars(s, end, u).ec == std::errc()) {
                note_single(s, end, static_cast<double>(u));
                return scalar() && d_.Uint64(u);
            }
        }
        double v = 0;
        const auto r = std::from_chars(s, end, v);
        // A number such as 1e999 is valid JSON but fits no double. The text kept in error_
        // replaces the parser's general message, and as scalar() has not run yet, path() still
        // points at this number.
        if (r.ec != std::errc() || r.ptr != end) {
            error_ = "number out of range: " + std::string(s, n);
            return false;
        }
        note_single(s, end, v);
        return scalar() && d_.Double(v);
    }
    bool StartObject() {
        // A new level starts without a key, so an error before its first key reports the path of
        // the object itself.
        stack_.push_back({false, 0, std::string(), false});
        return d_.StartObject();
    }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) {
        stack_.back().key.assign(s, n);
        stack_.back().has_key = true;
        return d_.Key(s, n, copy);
    }
    bool EndObject(rapidjson::SizeType m) {
        // The level is closed first, so that scalar() counts the finished object as one value of
        // the array around it. EndArray does the same.
        stack_.pop_back();
        return scalar() && d_.EndObject(m);
    }
    bool StartArray() {
        stack_.push_back({true, 0, std::string(), false});
        return d_.StartArray();
    }
    bool EndArray(rapidjson::SizeType m) {
        stack_.pop_back();
        return scalar() && d_.EndArray(m);
    }

    const std::string& error() const { return error_; }
    const std::vector<Single>& singles() const { return singles_; }
    // Joins the open levels into a JSON pointer. An array adds the number of values completed so
    // far, which is the index of the one being read: a fault after [1, 2, gives "/2". In keys '~'
    // becomes "~0" and '/' becomes "~1", so the key a/b reads "a~1b".
    std::string path() const {
        std::string s;
        for (const Frame& f : stack_) {
            if (f.array) {
                s += "/" + std::to_string(f.index);
            } else if (f.has_key) {
                s += '/';
                for (char c : f.key) s += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
            }
        }
        return s.empty() ? "/" : s;
    }

private:
    struct Frame {
        bool array;
        size_t index;
        std::string key;
        bool has_key;
    };
    // A value is complete: the next one of an array has the next index.
    bool scalar() {
        // Answers true in both cases so that callers can chain it in front of the call to the
        // document.
        if (!stack_.empty() && stack_.back().array) ++stack_.back().index;
        return true;
    }
    // The number `s`..`end` whose value as a double, the number the tree
    // holds, is `v`: noted when its text rounds to a finite float that `v`
    // does not round to (or `v` rounds to infinity). Only a double exactly
    // half way between two floats (or between the largest and infinity)
    // can: the text lies on one side of it, or on it, and the double rounds
    // to even; and a whole -0, which the tree holds as the integer 0. Every
    // other number skips the second conversion.
    void note_single(const char* s, const char* end, double v) {
        Float32 rounded = 0;
        const bool finite = round_to_single(v, &rounded);
        // Example: 16777217 lies half way between the floats 16777216 and 16777218. The text
        // 16777217.000000001 has that very double, which rounds to the even 16777216, while the
        // text itself is nearer 16777218, so it is noted. The text 16777217 gives 16777216 both
        // ways and is not.
        if (finite ? half_way_from(rounded, v) || (v == 0 && *s == '-') : std::abs(v) == kSingleToInfinity) {
            float f = 0;
            const auto r = std::from_chars(s, end, f);
            // Text that itself rounds to infinity fails this conversion and is not noted;
            // get_float32 then refuses it. Bits are compared because -0 and 0 are equal as
            // numbers: "-0" gives 0 from the integer and -0 from the text, and is noted for its
            // sign.
            if (r.ec == std::errc() && r.ptr == end &&
                !(finite && std::bit_cast<uint32_t>(rounded) == std::bit_cast<uint32_t>(f)))
                singles_.push_back({numbers_, f});
        }
        // Counts the numbers that were not noted too, as find_singles does on its side.
        ++numbers_;
    }
    // Whether `v`, which rounds to the float `f`, lies half way between `f`
    // and the float beside it on `v`'s side.
    static bool half_way_from(float f, double v) {
        if (double(f) == v) return false;
        const float beside = std::nextafter(f, v > f ? HUGE_VALF : -HUGE_VALF);
        // The arithmetic is exact: the sum of two neighbouring floats and its half fit a double,
        // so the comparison with `v` needs no tolerance. Next to the largest float the neighbour
        // is infinity; note_single treats that border separately.
        return std::isfinite(beside) && v == (double(f) + double(beside)) / 2;
    }
    rapidjson::Document& d_;
    std::vector<Frame> stack_;
    std::string error_;
    size_t numbers_ = 0;
    std::vector<Single> singles_;
};

// The values of the tree the builder noted, found by their place among its
// numbers: the tree's values in document order, as the builder met them.
void find_singles(const Value& root, const std::vector<DomBuilder::Single>& noted, SingleValues* out) {
    // A stack of its own instead of recursion, so deep nesting costs heap memory and not call
    // stack.
    std::vector<const Value*> stack{&root};
    size_t number = 0, next = 0;
    while (!stack.empty() && next < noted.size()) {
        const Value* v = stack.back();
        stack.pop_back();
        if (v->IsNumber()) {
            // `noted` is in rising order of its numbers, so one index moving forward is enough,
            // and the walk ends once the last noted number is found.
            if (noted[next].number == number) (*out)[v] = noted[next++].value;
            ++number;
        } else if (v->IsArray()) {
            // Pushed from last to first, so the first child is taken off next and numbers are met
            // as they stand in the text: in [5, [6], 7] they count 0, 1, 2. Another order would
            // attach a float to the wrong value.
            for (auto e = v->End(); e != v->Begin();) stack.push_back(&*--e);
        } else if (v->IsObject()) {
            for (auto m = v->MemberEnd(); m != v->MemberBegin();) stack.push_back(&(--m)->value);
        }
    }
}

// Parses without recursion (deep nesting cannot exhaust the stack); false
// with the JSON path and the reason on a syntax error. A byte-order mark
// before the text (editors on some systems write one) is skipped.
// `singles` receives the numbers whose text gives another float than their
// double.
bool parse_json(const std::string& json, rapidjson::Document* dom, SingleValues* singles, std::string* error) {
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    // The three bytes are skipped in the text handed to the parser and added back to the offset
    // below, so reported positions count from the true start of the file.
    const size_t start = json.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    DomBuilder builder(*dom);
    // What Document::Populate calls to be filled: it runs the reader with the builder as handler,
    // and the builder forwards to the same document. On false the document does not take over the
    // half-built tree.
    struct Generator {
        const char* text;
        DomBuilder& builder;
        rapidjson::ParseResult result;
        bool operator()(rapidjson::Document&) {
            rapidjson::Reader reader;
            rapidjson::StringStream ss(text);
            result = reader.Parse<kFlags>(ss, builder);
            return !result.IsError();
        }
    } gen{json.c_str() + start, builder, {}};
    dom->Populate(gen);
    if (!gen.result.IsError()) {
        // Can be done only now: while the tree is built its values still move, and the map holds
        // their addresses.
        find_singles(*dom, builder.singles(), singles);
        return true;
    }
    const size_t offset = start + gen.result.Offset();
    size_t line = 1;
    for (size_t i = 0; i < offset && i < json.size(); ++i)
        if (json[i] == '\n') ++line;
    const std::string where = " at line " + std::to_string(line) + " (byte " + std::to_string(offset) + ")";
    *error = builder.path() + ": " +
             (builder.error().empty() ? "JSON syntax error" + where + ": " + rapidjson::GetParseError_En(gen.result.Code())
                                      : builder.error() + where);
    return false;
}


// ---- node graphs and the particles of other products ------------------------------------

// {"nodes": [{"name", "type": id | "constant" | "particle_pass" | "result" | "object", "params", "value",
//              "ports"}],
//  "wires": [{"from": [node, port], "to": [node, port]}]}
// An object node's "ports" are the ids of the parameters it sets.
void SceneReader::read_xpresso(XPressoTag* tag, const Value& v, const Path& p) {
    expect_object(v, p);
    allow_keys(v, p, {"nodes", "wires"});
    GvNodeMaster* master = tag->GetNodeMaster();
    if (const Value* nodes = find(v, "nodes")) {
        const Path q = p.child("nodes");
        expect_array(*nodes, q);
        for (rapidjson::SizeType i = 0; i < nodes->Size(); ++i) {
            const Value& n = (*nodes)[i];
            const Path np = q.at(i);
            expect_object(n, np);
            allow_keys(n, np, {"name", "type", "params", "value", "ports"});
            const Value* nv = find(n, "name");
            const Value* tv = find(n, "type");
            if (!nv || !tv) fail(np, "a node needs a \"name\" and a \"type\"");
            const std::string name = get_string(*nv, np.child("name"));
            // Wires name their nodes, so two nodes of one name would leave a wire ambiguous.
            if (master->FindNode(String(name))) fail(np.child("name"), "two nodes named \"" + name + "\"");
            Int32 type = 0;
            if (tv->IsString()) {
                const std::string t = tv->GetString();
                if (t == "constant") type = ID_GV_CONSTANT;
                else if (t == "particle_pass") type = ID_GV_PARTICLE_PASS;
                else if (t == "result") type = ID_GV_RESULT;
                else if (t == "object") type = ID_GV_OBJECT;
                else fail(np.child("type"), "unknown operator \"" + t + "\"");
            } else {
                type = get_int32(*tv, np.child("type"));
            }
            // The node is made by the tag's master and stays with it, so no guard is needed when a
            // later value is refused.
            GvNode* node = master->CreateNode(type, String(name));
            if (!node) fail(np.child("type"), "unknown operator type " + std::to_string(type));
            if (const Value* x = find(n, "params"))
                read_params(node, *x, np.child("params"), NodeRegistry::find(type));
            if (const Value* x = find(n, "value")) {
                if (type != ID_GV_CONSTANT) fail(np.child("value"), "only constants have a \"value\"");
                // A constant keeps its value under id 1 of its container. Without a hint the form
                // of the JSON decides the type: 1 is an int32, 1.0 a Float.
                node->GetDataInstance()->SetData(1, read_value(*x, np.child("value"), DA_NIL, 0));
            }
            if (const Value* x = find(n, "ports")) {
                const Path pp = np.child("ports");
                if (type != ID_GV_OBJECT) fail(pp, "only object nodes have \"ports\"");
                expect_array(*x, pp);
                for (rapidjson::SizeType k = 0; k < x->Size(); ++k) {
                    const Int32 id = get_int32((*x)[k], pp.at(k));
                    // Catches a port the node already had when it was made as well as an id listed
                    // twice.
                    if (node->GetInPortFirstMainID(id)) fail(pp.at(k), "port " + std::to_string(id) + " twice");
                    node->AddPort(GV_PORT_INPUT, id, DA_NIL);
                }
            }
        }
    }
    // Wires come after the whole node list, so one may run between nodes in either order, and
    // after "ports", which add inputs that it may end in.
    if (const Value* wires = find(v, "wires")) {
        const Path q = p.child("wires");
        expect_array(*wires, q);
        for (rapidjson::SizeType i = 0; i < wires->Size(); ++i) {
            const Value& w = (*wires)[i];
            const Path wp = q.at(i);
            expect_object(w, wp);
            allow_keys(w, wp, {"from", "to"});
            // Finds the port at one end of a wire. "from" is looked up among the outputs and "to"
            // among the inputs, so a wire written backwards is refused with the side that has no
            // such port.
            auto port = [&](const char* key, bool output) -> GvPort* {
                const Value* e = find(w, key);
                const Path ep = wp.child(key);
                if (!e || !e->IsArray() || e->Size() != 2) fail(ep, "a wire end is [node, port]");
                const std::string name = get_string((*e)[0], ep.at(0));
                GvNode* node = master->FindNode(String(name));
                if (!node) fail(ep.at(0), "no node \"" + name + "\"");
                const Int32 id = get_int32((*e)[1], ep.at(1));
                GvPort* port = output ? node->GetOutPortFirstMainID(id) : node->GetInPortFirstMainID(id);
                if (!port) fail(ep.at(1), "\"" + name + "\" has no " + (output ? "output" : "input") + " port " +
                                              std::to_string(id));
                return port;
            };
            GvPort* from = port("from", true);
            GvPort* to = port("to", false);
            // Connect's refusal is reported as an input that has a wire already, so each input can
            // be given one source.
            if (!master->Connect(from, to)) fail(wp, "the input is wired already");
        }
    }
}

namespace {

// pos, and optionally vel, age, mass, size (one entry per position).
ForeignParticles read_particle_arrays(const Value& v, const Path& p, std::initializer_list<const char*> keys,
                                      const SingleValues& singles) {
    expect_object(v, p);
    // The keys come from the caller because particle groups also allow "alive", which is read
    // there and not here.
    allow_keys(v, p, keys);
    ForeignParticles out;
    const Value* pos = find(v, "pos");
    if (!pos) fail(p, "particles need \"pos\"");
    expect_array(*pos, p.child("pos"));
    for (rapidjson::SizeType k = 0; k < pos->Size(); ++k)
        out.pos.push_back(get_vector((*pos)[k], p.child("pos").at(k), singles));
    const size_t n = out.pos.size();
    // Answers null for an absent array and refuses one whose length differs from the number of
    // positions, so the loops below may index up to n. Vectors of absent arrays stay empty, which
    // callers take as "not given".
    auto sized = [&](const char* key) -> const Value* {
        const Value* a = find(v, key);
        if (!a) return nullptr;
        expect_array(*a, p.child(key));
        if (a->Size() != n) fail(p.child(key), std::to_string(a->Size()) + " entries for " + std::to_string(n) + " particles");
        return a;
    };
    if (const Value* a = sized("vel"))
        for (rapidjson::SizeType k = 0; k < n; ++k)
            out.vel.push_back(get_vector((*a)[k], p.child("vel").at(k), singles));
    auto floats = [&](const char* key, std::vector<Float>& to) {
        if (const Value* a = sized(key))
            for (rapidjson::SizeType k = 0; k < n; ++k) to.push_back(get_float((*a)[k], p.child(key).at(k), singles));
    };
    floats("age", out.age);
    floats("mass", out.mass);
    floats("size", out.size);
    return out;
}

bool is_foreign_source(Int32 type) {
    return type == ID_XP_EMITTER || type == ID_RF_CONTAINER_COPIED || type == ID_RF_CONTAINER_A ||
           type == ID_RF_CONTAINER_B || type == ID_RF_CONTAINER_C;
}

}  // namespace

// An XP emitter's or RF container's particles: {"pos", "vel", "age", "mass", "size"}.
void SceneReader::read_foreign_particles(BaseObject* op, const Value& v, const Path& p) {
    if (!is_foreign_source(op->GetType()))
        fail(p, "only emitters (5109, 1027133) and particle containers (310005001, 310005002, 310005102, "
                "310005104) have particles");
    set_foreign_particles(op, read_particle_arrays(v, p, {"pos", "vel", "age", "mass", "size"}, singles_));
}

// The document's particle system: a list of groups, each {"pos", "vel",
// "age", "mass", "size", "alive"}; ids count on from group to group.
void SceneReader::read_particle_groups(const Value& v, const Path& p) {
    expect_array(v, p);
    TP_MasterSystem* ps = particle_system(doc_);
    for (rapidjson::SizeType g = 0; g < v.Size(); ++g) {
        const Path q = p.at(g);
        const ForeignParticles a =
            read_particle_arrays(v[g], q, {"pos", "vel", "age", "mass", "size", "alive"}, singles_);
        // The ids of this group's particles, in the order of the file.
        std::vector<Int32> ids;
        // The call above has made sure that this entry is an object, which the lookup needs.
        const Value* alive = find(v[g], "alive");
        if (alive) {
            expect_array(*alive, q.child("alive"));
            if (alive->Size() != a.pos.size()) fail(q.child("alive"), "one entry per particle");
        }
        for (size_t i = 0; i < a.pos.size(); ++i) {
            // Values the group does not give keep the defaults of a new record.
            TP_MasterSystem::Record r;
            r.pos = a.pos[i];
            if (!a.vel.empty()) r.vel = a.vel[i];
            if (!a.age.empty()) r.age = a.age[i];
            if (!a.mass.empty()) r.mass = a.mass[i];
            if (!a.size.empty()) r.size = a.size[i];
            if (alive) r.alive = get_bool((*alive)[static_cast<rapidjson::SizeType>(i)], q.child("alive").at(i));
            // Taken before the record is appended, so the id is the particle's index in the shared
            // list. In an empty system, groups of 3 and 2 particles get the ids 0, 1, 2 and 3, 4.
            ids.push_back(static_cast<Int32>(ps->Particles().size()));
            ps->Particles().push_back(r);
        }
        ps->Groups().push_back(std::move(ids));
    }
    // Told once, after the last group, when particles and id lists agree.
    ps->GroupsChanged();
}

}  // namespace

namespace {

// The border between exceptions and error texts: the refusals and standard exceptions of the
// reader become null and a text in `error`, which may be null itself. A document returned belongs
// to the caller.
BaseDocument* read_scene(const std::string& json, const Filename& file, SceneError* error, bool opens) {
    const std::string prefix = file.Content() ? file.GetString().Utf8() + ": " : std::string();
    auto report = [&](const std::string& text) {
        if (error) error->text = prefix + text;
        return nullptr;
    };
    // The parser reads the text as a C string and would take the zero byte for its end, leaving
    // the rest of the file unread.
    if (json.find('\0') != std::string::npos) return report("/: the file contains a zero byte");
    rapidjson::Document dom;
    // Holds addresses of values in `dom`, so both live side by side until the reader is done.
    SingleValues singles;
    std::string syntax;
    if (!parse_json(json, &dom, &singles, &syntax)) return report(syntax);
    // The warnings come with a refusal too: they may be what went wrong.
    std::vector<std::string> warnings;
    // The warnings live outside the try block and so survive a throw; each of the three ways out
    // copies them to the caller.
    auto keep_warnings = [&] {
        if (error)
            for (const std::string& w : warnings) error->warnings.push_back(prefix + w);
    };
    try {
        SceneReader reader(dom, singles, file, &warnings, opens);
        BaseDocument* doc = reader.read();
        keep_warnings();
        return doc;
    } catch (const LoadFailure& f) {
        keep_warnings();
        // Built from the caught failure, whose text starts with the JSON path; the file name, if
        // there is one, goes in front.
        return report(f.text);
    } catch (const std::exception& e) {
        keep_warnings();
        // Other standard exceptions, such as a failed allocation, carry no path, so they are
        // reported against the root.
        return report(std::string("/: ") + e.what());
    }
}

}  // namespace

BaseDocument* load_scene(const std::string& json, const Filename& file, SceneError* error) {
    return read_scene(json, file, error, true);
}

std::string scene::refusal(const std::string& json) {
    SceneError error;
    // With no file name given, a relative "path" in the text is kept as it stands instead of being
    // resolved. The document is read in full and freed again, and warnings are dropped since they
    // do not keep a scene from opening.
    BaseDocument* doc = read_scene(json, Filename(), &error, false);
    if (!doc) return error.text.empty() ? std::string("/: the scene could not be read") : error.text;
    BaseDocument::Free(doc);
    return std::string();
}

BaseDocument* load_scene_file(const Filename& file, SceneError* error) {
    std::string text, why;
    // The file's access as it was read: what a copy of the scene may give
    // others, whatever the name holds later.
    BaseDocument::FileAccess access;
    if (!read_user_file(file.GetString().Utf8(), &text, &why, nullptr, &access)) {
        // `why` is stored as read_user_file gives it, without the file name prefix that read_scene
        // adds to its own texts.
        if (error) error->text = why;
        return nullptr;
    }
    BaseDocument* doc = load_scene(text, file, error);
    // Set just for a document that was loaded; after a refusal there is nothing to attach it to.
    if (doc) doc->SetDocumentFileAccess(access);
    return doc;
}

}  // namespace nbx::host
