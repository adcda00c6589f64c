// What a run reads of the scene, item by item, for the run's record. The
// host animates a scene by tracks only: a node's values at its start time
// with the keys of every track on them give what the run reads at any
// time, and nothing else varies from frame to frame but what the node
// graphs set, which are kept where they set a value the run reads. The
// items come from the walk that builds the run's object groups, so they
// cover what the run emits from and no second list drifts from it; items
// are keyed by their place in that walk, not by name, so a renamed object
// is no other scene. What only a render reads (cameras, lights, materials
// no emitter samples, the render settings) is in no item.
#include "C4D/run/scene_record.h"

#include <cctype>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "C4D/c4d_util.h"
#include "C4D/objects/c4d_particle_sim_object.h"
#include "C4D/objects/c4d_polygon_sim_object.h"
#include "C4D/objects/c4d_sim_obj_group.h"
#include "C4D/ui/biased_spline_data.h"
#include "nbxfiles/md5.h"
#include "res/description/Tvolume.h"

namespace nbx {

namespace {

std::string number_text(double v) {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

std::string vector_text(const Vector& x) {
    return "(" + number_text(x.x) + ", " + number_text(x.y) + ", " + number_text(x.z) + ")";
}

std::string time_text(const BaseTime& t) { return number_text(t.Get()) + " s"; }

std::string interpolation_text(Int32 interpolation) {
    return interpolation == CINTERPOLATION_STEP ? "step" : "linear";
}

// One line of text: a value with a line break in it would end the record's
// line early.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

std::string container_text(const BaseContainer& bc) {
    std::string text;
    for (Int32 i = 0; i < bc.GetEntryCount(); ++i) {
        const GeData* v = bc.GetIndexData(i);
        if (v) text += std::to_string(bc.GetIndexId(i)) + "=" + value_text(*v) + ";";
    }
    return text;
}

// An MD5 over data as its bytes: a mesh, particles.
class Digest {
public:
    template <typename T>
    void add(const T& v) {
        md5_.update(&v, sizeof v);
    }
    void add(const Vector& v) {
        add(v.x);
        add(v.y);
        add(v.z);
    }
    void add(const std::string& text) {
        add(static_cast<uint64_t>(text.size()));
        md5_.update(text.data(), static_cast<uint32_t>(text.size()));
    }
    std::string hex() {
        md5_.finalize();
        return md5_.hex_digest();
    }

private:
    files::MD5 md5_;
};

// A node type's parameters named as its description names them, in
// words: "TVOLUME_DENSITY" is "density"; "parameter 1000" where the type
// has no description.
class ParameterNames {
public:
    explicit ParameterNames(Int32 type) {
        Description description;
        if (!description.LoadDescription(type)) return;
        for (const Description::Parameter& p : description.GetParameters()) {
            if (p.id.GetDepth() == 0) continue;
            std::string symbol = p.settings.GetString(DESC_NAME).Utf8();
            const size_t prefix = symbol.find('_');
            if (prefix != std::string::npos) symbol = symbol.substr(prefix + 1);
            for (char& c : symbol) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            names_[p.id[0].id] = symbol;
        }
    }
    std::string operator()(Int32 id) const {
        const auto it = names_.find(id);
        return it != names_.end() && !it->second.empty() ? it->second : "parameter " + std::to_string(id);
    }

private:
    std::map<Int32, std::string> names_;
};

// A node's parameters with their values, sub-containers (an XP emitter's
// particles) as digests, and the keys of every track on them.
void add_parameters(std::vector<SettingText>& entries, const BaseList2D& node, const ParameterNames& names) {
    const BaseContainer& bc = *node.GetDataInstance();
    for (Int32 i = 0; i < bc.GetEntryCount(); ++i) {
        const GeData* v = bc.GetIndexData(i);
        if (!v || v->GetType() == DA_NIL) continue;
        const Int32 id = bc.GetIndexId(i);
        if (v->GetType() == DA_CONTAINER) {
            const BaseContainer* sub = v->GetContainer();
            entries.push_back(SettingText{id, names(id), files::md5_hex(sub ? container_text(*sub) : ""), true});
        } else {
            entries.push_back(SettingText{id, names(id), value_text(*v)});
        }
    }
    for (Int32 i = 0; i < node.GetCTrackCount(); ++i) {
        const CTrack* track = node.GetCTrack(i);
        if (track->GetDescriptionID().GetDepth() == 0) continue;
        const Int32 id = track->GetDescriptionID()[0].id;
        entries.push_back(SettingText{id, names(id) + " keys", track_text(*track->GetCurve())});
    }
}

std::string object_name(const BaseList2D* op) { return op ? op->GetName().Utf8() : std::string(); }

// What is above an object for its transform: its parent, or for the root
// of a generator's cache that generator.
const BaseObject* above(const BaseObject* op) { return op->GetUp() ? op->GetUp() : op->GetCacheParent(); }

std::string transform_keys_text(const BaseObject* op) {
    std::string text;
    for (Int32 k = 0; k < op->GetTransformKeyCount(); ++k) {
        BaseTime time;
        nbx::host::Psr psr;
        Int32 interpolation = CINTERPOLATION_LINEAR;
        op->GetTransformKey(k, &time, &psr, &interpolation);
        text += (text.empty() ? "" : ", ") + interpolation_text(interpolation) + " " + time_text(time) + " pos " +
                vector_text(psr.pos) + " rot " + vector_text(psr.rot) + " scale " + vector_text(psr.scale);
    }
    return text;
}

// The values the tag's parameter `id` takes over a run: the one it has
// now and those of the keys of a track on it. What a choice among them
// switches on the run may read.
std::vector<GeData> values_over_time(const BaseTag& tag, Int32 id) {
    std::vector<GeData> out;
    if (const GeData* v = tag.GetDataInstance()->GetDataPointer(id)) out.push_back(*v);
    const CTrack* track = tag.FindCTrack(DescID(DescLevel(id)));
    const CCurve* curve = track ? track->GetCurve() : nullptr;
    for (Int32 k = 0; curve && k < curve->GetKeyCount(); ++k) out.push_back(curve->GetKey(k)->GetGeData());
    return out;
}

// The items of one run's scene walk, and the nodes they cover (for the
// node graphs that set their values).
class SceneItems {
public:
    SceneItems(std::vector<RecordItem>& items, BaseDocument* doc) : items_(items), doc_(doc) {}

    void cover(const BaseList2D* node) {
        if (node) covered_.insert(node);
    }
    void coverTransform(const BaseObject* op) {
        for (; op; op = above(op)) cover(op);
    }

    void addGroup(const C4DSimulationObjectGroup& group, int n) {
        const BaseTag& tag = *group.tag;
        const BaseObject* carrier = tag.GetObject();
        const std::string key = "emitter " + std::to_string(n);
        const std::string on = object_name(carrier);
        RecordItem item{key, "the emitter tag on " + on, on, {}};
        add_parameters(item.entries, tag, tagNames_);
        items_.push_back(std::move(item));
        cover(&tag);

        bool vertexMap = false;
        for (const GeData& v : values_over_time(tag, TVOLUME_USE_VERTEX_MAP)) vertexMap = vertexMap || v.GetBool();
        // The material channels the texture choice picks (none picks none).
        std::set<Int32> channels;
        for (const GeData& v : values_over_time(tag, TVOLUME_TEXTURE_CHANNEL))
            if (const Int32 channel = emitter_texture_channel(v.GetInt32()); channel >= 0) channels.insert(channel);
        bool carried = false;
        int m = 0;
        for (const auto& object : group.triangleObjects) {
            const auto* mesh = dynamic_cast<const C4DPolygonSimObject*>(object.get());
            if (!mesh || !mesh->object) continue;
            const auto* selection = dynamic_cast<const C4DPolygonSelectionSimObject*>(mesh);
            addMesh(*mesh->object, selection ? selection->selection : nullptr, vertexMap, channels,
                    key + " object " + std::to_string(++m));
            carried = carried || mesh->object == carrier;
        }
        m = 0;
        for (const auto& object : group.particleObjects) {
            const auto* particles = dynamic_cast<const C4DParticleSimObject*>(object.get());
            if (!particles) continue;
            for (BaseObject* source : particles->sources) {
                addParticleSource(*source, key + " particles " + std::to_string(++m));
                carried = carried || source == carrier;
            }
        }
        // The tagged object's transform turns the emitted velocity and
        // places the volume texture, whatever it is.
        if (carrier && !carried) {
            RecordItem place{key + " carrier", "the object " + on, on, {}};
            add_transform(place.entries, carrier);
            coverTransform(carrier);
            items_.push_back(std::move(place));
        }
        const GeData* link = tag.GetDataInstance()->GetDataPointer(TVOLUME_TEXTURE);
        const BaseList2D* shader = link && link->GetType() == DA_ALIASLINK ? link->GetLink(doc_) : nullptr;
        if (shader && shader->IsInstanceOf(Xbase))
            addShader(static_cast<const BaseShader&>(*shader), key + " texture",
                      "the shader of the emitter tag on " + on, on);
    }

    // Every node graph that sets a value of what the items cover: it runs
    // at every evaluation of the scene, so what it sets is read as if it
    // were a track.
    void addGraphs() {
        int n = 0;
        walk_document(doc_, [&](BaseObject* op) {
            if (!op->GetDeformMode()) return;
            for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext()) {
                if (t->GetType() != Texpresso) continue;
                ++n;
                GvNodeMaster* graph = static_cast<XPressoTag*>(t)->GetNodeMaster();
                if (!setsCovered(*graph)) continue;
                const std::string on = object_name(op);
                items_.push_back(RecordItem{"graph " + std::to_string(n), "the node graph on " + on, on,
                                            {SettingText{0, "node graph", graphDigest(*graph), true}}});
            }
        });
    }

private:
    void addMesh(const PolygonObject& op, const BaseSelect* selection, bool vertexMap, const std::set<Int32>& channels,
                 const std::string& key) {
        const std::string name = object_name(&op);
        RecordItem item{key, "the object " + name, name, {}};
        Digest d;
        d.add(op.GetPointCount());
        for (Int32 i = 0; i < op.GetPointCount(); ++i) d.add(op.GetPointR()[i]);
        d.add(op.GetPolygonCount());
        for (Int32 i = 0; i < op.GetPolygonCount(); ++i) {
            const CPolygon& p = op.GetPolygonR()[i];
            d.add(p.a);
            d.add(p.b);
            d.add(p.c);
            d.add(p.d);
        }
        Int32 a = 0, b = 0;
        for (Int32 seg = 0; selection && selection->GetRange(seg, INT32_MAX, &a, &b); ++seg) {
            d.add(a);
            d.add(b);
        }
        // The weights and corner coordinates the run takes only where the
        // tag asks for them.
        const auto* vmap = static_cast<const VertexMapTag*>(op.GetTag(Tvertexmap));
        if (vertexMap && vmap) {
            d.add(std::string("weights"));
            for (Int32 i = 0; i < vmap->GetDataCount(); ++i) d.add(vmap->GetDataAddressR()[i]);
        }
        const auto* uvw = static_cast<const UVWTag*>(op.GetTag(Tuvw));
        if (!channels.empty() && uvw) {
            d.add(std::string("uvw"));
            for (Int32 i = 0; i < uvw->GetDataCount(); ++i) {
                const UVWStruct c = uvw->Get(i);
                for (const Vector& v : {c.a, c.b, c.c, c.d}) d.add(v);
            }
        }
        item.entries.push_back(SettingText{0, "geometry", d.hex(), true});
        add_transform(item.entries, &op);
        items_.push_back(std::move(item));
        coverTransform(&op);
        // The texture tag the run samples (the object's last), its
        // material's shaders of the channels the emitter tag picks.
        const BaseTag* texture = nullptr;
        for (const BaseTag* t = op.GetFirstTag(); t; t = t->GetNext())
            if (t->GetType() == Ttexture) texture = t;
        if (channels.empty() || !texture) return;
        RecordItem placed{key + " texture tag", "the texture tag on " + name, name, {}};
        add_parameters(placed.entries, *texture, textureNames_);
        items_.push_back(std::move(placed));
        cover(texture);
        const BaseMaterial* material = static_cast<const TextureTag*>(texture)->GetMaterial();
        if (!material) return;
        cover(material);
        for (const Int32 channel : channels) {
            const BaseChannel* ch = material->GetChannel(channel);
            if (ch && ch->GetShader())
                addShader(*ch->GetShader(), key + " texture channel " + std::to_string(channel),
                          "the shader of channel " + std::to_string(channel) + " of the material " +
                              object_name(material),
                          name);
        }
    }

    void addShader(const BaseShader& shader, const std::string& key, const std::string& label,
                   const std::string& subject) {
        RecordItem item{key, label, subject, {SettingText{0, "kind", std::to_string(int(shader.GetShaderKind()))}}};
        add_parameters(item.entries, shader, ParameterNames(Xbase));
        items_.push_back(std::move(item));
        cover(&shader);
    }

    void addParticleSource(const BaseObject& source, const std::string& key) {
        const std::string name = object_name(&source);
        RecordItem item{key, "the particle source " + name, name, {}};
        add_parameters(item.entries, source, ParameterNames(source.GetType()));
        add_transform(item.entries, &source);
        Digest d;
        bool particles = false;
        if (source.GetType() == Oparticle) {
            // Recorded sets; an emitting emitter's come from its parameters.
            for (const nbx::host::ParticleSet& set : static_cast<const ParticleObject&>(source).GetParticleSets()) {
                d.add(set.frame);
                for (const Vector& v : set.pos) d.add(v);
                d.add(std::string("vel"));
                for (const Vector& v : set.vel) d.add(v);
                d.add(std::string("age"));
                for (const Float a : set.age) d.add(a);
                d.add(std::string("flags"));
                for (const Int32 f : set.flags) d.add(f);
            }
            particles = true;
        } else if (source.GetType() == ID_TP_PARTICLE_GEOMETRY) {
            // The document's particle system, which the source hands out.
            BaseSceneHook* hook = doc_ ? doc_->FindSceneHook(ID_TP_MASTERSYSTEM) : nullptr;
            if (hook && hook->GetType() == ID_TP_MASTERSYSTEM) {
                const auto* master = static_cast<const TP_MasterSystem*>(hook);
                for (const TP_MasterSystem::Record& r : master->Particles()) {
                    d.add(r.alive);
                    for (const Vector& v : {r.pos, r.vel, r.spin_axis}) d.add(v);
                    for (const Float x : {r.age, r.mass, r.size, r.spin}) d.add(x);
                }
                for (const std::vector<Int32>& group : master->Groups()) {
                    d.add(std::string("group"));
                    for (const Int32 id : group) d.add(id);
                }
                tpSources_ = true;
            }
            particles = true;
        }
        if (particles) item.entries.push_back(SettingText{0, "particles", d.hex(), true});
        items_.push_back(std::move(item));
        coverTransform(&source);
    }

    bool setsCovered(const GvNodeMaster& graph) const {
        for (const auto& node : graph.Nodes()) {
            // A particle pass hands the particle system's particles to the
            // graph, which may move them.
            if (tpSources_ && node->GetOperatorID() == ID_GV_PARTICLE_PASS) return true;
            if (node->GetOperatorID() != ID_GV_OBJECT) continue;
            const GeData* link = node->GetDataInstance()->GetDataPointer(1);
            const BaseList2D* target = link && link->GetType() == DA_ALIASLINK ? link->GetLink(doc_) : nullptr;
            if (target && covered_.count(target) && node->GetInPortCount() > 0) return true;
        }
        return false;
    }

    std::string graphDigest(const GvNodeMaster& graph) const {
        std::map<const GvNode*, size_t> index;
        for (const auto& node : graph.Nodes()) index.emplace(node.get(), index.size());
        Digest d;
        for (const auto& node : graph.Nodes()) {
            d.add(node->GetOperatorID());
            d.add(container_text(*node->GetDataInstance()));
            for (int io = 0; io < 2; ++io) {
                const Int32 count = io == 0 ? node->GetInPortCount() : node->GetOutPortCount();
                for (Int32 i = 0; i < count; ++i) {
                    const GvPort* port = io == 0 ? node->GetInPort(i) : node->GetOutPort(i);
                    d.add(port->GetIO());
                    d.add(port->GetMainID());
                    // Not the port's value: the last evaluation left it,
                    // wherever the scene then stood.
                    d.add(port->GetValueType());
                    if (const GvPort* from = port->Source()) {
                        d.add(index.count(from->GetNode()) ? index.at(from->GetNode()) : size_t(-1));
                        d.add(from->GetMainID());
                    }
                }
            }
        }
        return d.hex();
    }

    std::vector<RecordItem>& items_;
    BaseDocument* doc_;
    const ParameterNames tagNames_{ID_VOLUME_TAG};
    const ParameterNames textureNames_{Ttexture};
    std::set<const BaseList2D*> covered_;
    bool tpSources_ = false;
};

}  // namespace

std::string value_text(const GeData& v) {
    switch (v.GetType()) {
        case DA_NIL: return "none";
        case DA_BOOL: return v.GetBool() ? "1" : "0";
        case DA_LONG: return std::to_string(v.GetInt32());
        case DA_REAL: return number_text(v.GetFloat());
        case DA_TIME: return time_text(v.GetTime());
        case DA_VECTOR: return vector_text(v.GetVector());
        case DA_STRING: return one_line(v.GetString().Utf8());
        case DA_FILENAME: return one_line(v.GetFilename().GetString().Utf8());
        // What it links is an item of its own where the run reads it.
        case DA_ALIASLINK: return v.GetBaseLink() && v.GetBaseLink()->GetTarget() ? "a link" : "no link";
        case DA_CONTAINER: return v.GetContainer() ? "{" + container_text(*v.GetContainer()) + "}" : "{}";
        case CUSTOMDATATYPE_BIASED_SPLINE: {
            const auto* spline = static_cast<const BiasedSplineData*>(v.GetCustomDataType(CUSTOMDATATYPE_BIASED_SPLINE));
            return spline ? "curve " + one_line(spline->curve.to_string()) : "curve none";
        }
        case CUSTOMDATATYPE_INEXCLUDE_LIST: {
            const auto* list = static_cast<const InExcludeData*>(v.GetCustomDataType(CUSTOMDATATYPE_INEXCLUDE_LIST));
            std::string text = "list of " + std::to_string(list ? list->GetObjectCount() : 0);
            for (Int32 i = 0; list && i < list->GetObjectCount(); ++i)
                text += (i == 0 ? ", flags " : " ") + std::to_string(list->GetFlags(i));
            return text;
        }
        default: return "of type " + std::to_string(v.GetType());
    }
}

std::string track_text(const CCurve& curve) {
    std::string text;
    for (Int32 k = 0; k < curve.GetKeyCount(); ++k) {
        const CKey* key = curve.GetKey(k);
        text += (text.empty() ? "" : ", ") + interpolation_text(key->GetInterpolation()) + " " +
                time_text(key->GetTime()) + " " + value_text(key->GetGeData());
    }
    return text.empty() ? "no keys" : text;
}

void add_transform(std::vector<SettingText>& entries, const BaseObject* op) {
    const Matrix m = op->GetMg();
    entries.push_back(SettingText{0, "transform",
                                  vector_text(m.off) + " " + vector_text(m.v1) + " " + vector_text(m.v2) + " " +
                                      vector_text(m.v3)});
    int level = 0;
    for (const BaseObject* o = op; o; o = above(o), ++level) {
        if (o->GetTransformKeyCount() == 0) continue;
        const std::string whose = level == 0   ? ""
                                  : level == 1 ? " of its parent"
                                               : " of its parent " + std::to_string(level) + " levels up";
        entries.push_back(SettingText{0, "transform keys" + whose, transform_keys_text(o)});
    }
}

void add_scene_items(std::vector<RecordItem>& items, C4DSimObjGroupSet& groups, const BaseObject* container) {
    SceneItems scene(items, groups.document);
    scene.coverTransform(container);
    TagList tags;
    collect_emitter_tags(groups.document, tags, true);
    int n = 0;
    for (BaseTag* tag : tags) scene.addGroup(C4DSimulationObjectGroup(tag, &groups), ++n);
    scene.addGraphs();
}

}  // namespace nbx
