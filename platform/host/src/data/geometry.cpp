// Built-in object and tag types: construction, geometry, particles,
// selections, and copying objects and tags.

#include <algorithm>
#include <climits>

#include "../internal.h"

using nbx::host::NodeAccess;

namespace nbx::host {

// Creates the built-in objects and tags by type id and deep-copies them, and implements polygon
// sizes, particle access, element selections and UVW lookup. Cloning an object first builds an
// empty one of the same type, then copies its fields, tags, children and caches, calling itself
// for each nested object; one failed step discards the whole copy. Particles come from stored
// sets: move_particles fills an emitter's current list for a given time, and GetParticleR reads
// from that list. Selections are kept as sorted, separate, inclusive ranges.
BaseObject* NodeAccess::new_object(Int32 type) {
    switch (type) {
        case Opolygon: return new PolygonObject();
        case Oparticle: {
            auto* op = new ParticleObject();
            // Reading particles requires a particle tag attached to the emitter, and new_tag does
            // not create one, so it has to be made here.
            op->InsertTag(new BaseTag(Tparticle));
            return op;
        }
        case Olight: {
            auto* op = new BaseObject(type);
            BaseContainer* bc = op->GetDataInstance();
            bc->SetInt32(LIGHT_KIND, LIGHT_KIND_POINT);
            bc->SetVector(LIGHT_COLOR, Vector(1.0));
            bc->SetFloat(LIGHT_INTENSITY, 1.0);
            bc->SetBool(LIGHT_SHADOW, false);
            // An empty list that excludes: the light reaches everything.
            bc->SetInt32(LIGHT_EXCLUSION_MODE, 1);
            return op;
        }
        case Ocamera: {
            auto* op = new BaseObject(type);
            op->GetDataInstance()->SetFloat(CAMERA_FOCUS, 36.0);
            op->GetDataInstance()->SetFloat(CAMERA_APERTURE, 36.0);
            return op;
        }
        case ID_XP_EMITTER: return new_xp_emitter();
        case Onull:
        case ID_TP_PARTICLE_GEOMETRY:
        case ID_RF_CONTAINER_COPIED:
        case ID_RF_CONTAINER_A:
        case ID_RF_CONTAINER_B:
        case ID_RF_CONTAINER_C:
            return new BaseObject(type);
        default:
            return nullptr;
    }
}

// Returns an unattached tag, or null for a type that is not built in.
BaseTag* NodeAccess::new_tag(Int32 type) {
    switch (type) {
        case Tpolygonselection: return new SelectionTag();
        case Tuvw: return new UVWTag();
        case Tvertexmap: return new VertexMapTag();
        case Ttexture: return new TextureTag();
        case Tcompositing: return new BaseTag(type);
        case Texpresso: return new XPressoTag();
        default: return nullptr;   // the particle tag comes only with its emitter
    }
}

// Rebuilds the current particles for time t from the latest set at or before it, moved on in a
// straight line. At 25 fps with sets at frames 0, 10 and 20, t = 0.5 picks frame 10 (0.4 s), so dt
// is 0.1 and a velocity of 10 adds 1 to the position.
void NodeAccess::move_particles(ParticleObject* op, Float t, Int32 fps) {
    op->current_.clear();
    // A frame rate of zero or less would break the divisions below, so it counts as 1.
    const Float rate = fps > 0 ? fps : 1;
    const ParticleSet* s = nullptr;
    for (const ParticleSet& c : op->sets_) {
        // Stopping at the first later set relies on sets_ being sorted by frame.
        if (c.frame / rate <= t) s = &c;
        else break;
    }
    // Before the first set there are no particles, and the list was already cleared above.
    if (!s) return;
    const Float dt = t - s->frame / rate;
    op->current_.resize(s->pos.size());
    for (size_t i = 0; i < s->pos.size(); ++i) {
        Particle& p = op->current_[i];
        // Velocities, ages and flags are optional per set. An array that is present must have at
        // least as many entries as there are positions, since it is indexed alike.
        const Vector v = s->vel.empty() ? Vector() : s->vel[i];
        p.off = s->pos[i] + v * dt;
        p.v2 = v;
        p.t = (s->age.empty() ? 0.0 : s->age[i]) + dt;
        p.bits = s->flags.empty() ? 3 : s->flags[i];
    }
}

BaseObject* NodeAccess::clone_object(const BaseObject* src, Int32 flags, AliasTrans* trn) {
    // Objects with node data are allocated through BaseObject::Alloc, the others through the
    // built-in factory. Either way the type matches the source, which the casts below depend on.
    BaseObject* c = src->GetNodeData() ? BaseObject::Alloc(src->GetType()) : new_object(src->GetType());
    if (!c) return nullptr;
    copy_list2d(src, c, trn);
    c->ml_ = src->ml_;
    c->psr_ = src->psr_;
    if (src->anim_) c->anim_ = std::make_unique<TransformAnimation>(*src->anim_);
    c->enabled_ = src->enabled_;
    c->editor_mode_ = src->editor_mode_;
    c->render_mode_ = src->render_mode_;
    c->uip_ = src->uip_;
    switch (src->GetType()) {
        case Opolygon: {
            auto* s = static_cast<const PolygonObject*>(src);
            auto* d = static_cast<PolygonObject*>(c);
            d->points_ = s->points_;
            d->polygons_ = s->polygons_;
            break;
        }
        case Oparticle: {
            auto* s = static_cast<const ParticleObject*>(src);
            auto* d = static_cast<ParticleObject*>(c);
            d->sets_ = s->sets_;
            d->current_ = s->current_;
            d->emitter_ = s->emitter_;
            break;
        }
        case ID_XP_EMITTER: copy_xp_particles(src, c); break;
        default: break;
    }
    bool ok = copy_node_data(src, c, flags, trn);
    // Tags: the emitter's own particle tag exists already in the copy.
    GeListNode* last = c->first_tag_;   // the particle tag of an emitter, else none
    for (const BaseTag* t = src->GetFirstTag(); ok && t; t = t->GetNext()) {
        if (t->GetType() == Tparticle) {
            BaseTag* own = c->GetTag(Tparticle);
            // Inserting a clone would give the emitter two particle tags, so the source's data is
            // copied onto the existing one.
            if (own) copy_list2d(t, own, trn);
            continue;
        }
        BaseTag* ct = clone_tag(t, flags, trn);
        if (!ct) ok = false;
        else if (last) ct->InsertAfter(last);
        else insert_first(ct, &c->first_tag_, c, Role::Tags);
        if (ct) last = ct;
    }
    last = nullptr;
    for (const BaseObject* ch = src->GetDown(); ok && ch; ch = ch->GetNext()) {
        // Copies the child with its whole subtree. Inserting each clone after the previous one
        // preserves the order of the children.
        BaseObject* cc = clone_object(ch, flags, trn);
        if (!cc) ok = false;
        else if (last) cc->InsertAfter(last);
        else cc->InsertUnder(c);
        last = cc;
    }
    if (ok && src->cache_) {
        BaseObject* cc = clone_object(static_cast<const BaseObject*>(src->cache_), flags, trn);
        if (!cc) ok = false;
        else insert_first(cc, &c->cache_, c, Role::Cache);
    }
    if (ok && src->deform_cache_) {
        BaseObject* cc = clone_object(static_cast<const BaseObject*>(src->deform_cache_), flags, trn);
        if (!cc) ok = false;
        else insert_first(cc, &c->deform_cache_, c, Role::DeformCache);
    }
    // Any failed tag, child or cache gives up the whole object, so a caller gets a complete copy
    // or null.
    if (!ok) {
        destroy(c);
        return nullptr;
    }
    return c;
}

BaseTag* NodeAccess::clone_tag(const BaseTag* src, Int32 flags, AliasTrans* trn) {
    BaseTag* c = BaseTag::Alloc(src->GetType());
    if (!c) return nullptr;
    copy_list2d(src, c, trn);
    switch (src->GetType()) {
        case Tpolygonselection:
            static_cast<SelectionTag*>(c)->select_ = static_cast<const SelectionTag*>(src)->select_;
            break;
        case Tuvw: static_cast<UVWTag*>(c)->uvw_ = static_cast<const UVWTag*>(src)->uvw_; break;
        case Tvertexmap:
            static_cast<VertexMapTag*>(c)->weights_ = static_cast<const VertexMapTag*>(src)->weights_;
            break;
        case Ttexture:
            static_cast<TextureTag*>(c)->material_ = static_cast<const TextureTag*>(src)->material_;
            break;
        case Texpresso:
            // Unlike the plain member copies above, copying the node master can fail, and the new
            // tag must then be destroyed before returning.
            if (!static_cast<const XPressoTag*>(src)->master_.CopyTo(&static_cast<XPressoTag*>(c)->master_, flags, trn)) {
                destroy(c);
                return nullptr;
            }
            break;
        default: break;
    }
    if (!copy_node_data(src, c, flags, trn)) {
        destroy(c);
        return nullptr;
    }
    return c;
}

}  // namespace nbx::host

// ---- PolygonObject ------------------------------------------------------------------

PolygonObject* PolygonObject::Alloc(Int32 pcnt, Int32 vcnt) {
    auto* op = new PolygonObject();
    // Negative counts make the resize fail; the object is then destroyed and the caller gets null.
    if (!op->ResizeObject(pcnt, vcnt)) {
        NodeAccess::destroy(op);
        return nullptr;
    }
    return op;
}

Bool PolygonObject::ResizeObject(Int32 pcnt, Int32 vcnt) {
    // Both counts are checked before either array changes, so a refused call leaves the object as
    // it was.
    if (pcnt < 0 || vcnt < 0) return false;
    points_.resize(static_cast<size_t>(pcnt));
    polygons_.resize(static_cast<size_t>(vcnt));
    return true;
}

// ---- ParticleObject ---------------------------------------------------------------

const Particle* ParticleObject::GetParticleR(const BaseTag* ptag, Int32 i) const {
    // The tag acts as the key to the particles: it must be a particle tag attached to this very
    // emitter. The returned pointer is valid until the current list is rebuilt.
    if (!ptag || ptag->GetType() != Tparticle || ptag->GetObject() != this) return nullptr;
    return i >= 0 && i < GetParticleCount() ? &current_[static_cast<size_t>(i)] : nullptr;
}

// ---- BaseSelect ---------------------------------------------------------------------

Bool BaseSelect::SelectRange(Int32 a, Int32 b) {
    if (a < 0 || b < a) return false;
    // Selecting in increasing order appends.
    if (ranges_.empty() || Int64(a) > Int64(ranges_.back().second) + 1) {
        ranges_.emplace_back(a, b);
        return true;
    }
    ranges_.emplace_back(a, b);
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<std::pair<Int32, Int32>> merged;
    for (const auto& r : ranges_) {
        // Touching ranges join as well as overlapping ones. Adding 4-9 to 0-3 and 10-12 gives 0-9
        // first and then 0-12. Taking the larger end keeps 0-20 intact when 5-7 follows it.
        if (!merged.empty() && Int64(r.first) <= Int64(merged.back().second) + 1)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    ranges_ = std::move(merged);
    return true;
}

// Reads range number seg, cut to the elements that exist. With ranges 0-3 and 10-20, segment 1
// yields 10-14 for 15 elements and false for 8. Since ranges ascend, callers can count seg up
// until the first false. Either output pointer may be null.
Bool BaseSelect::GetRange(Int32 seg, Int32 maxElements, Int32* a, Int32* b) const {
    if (seg < 0 || static_cast<size_t>(seg) >= ranges_.size() || maxElements <= 0) return false;
    const auto& r = ranges_[static_cast<size_t>(seg)];
    if (r.first > maxElements - 1) return false;
    if (a) *a = r.first;
    if (b) *b = std::min(r.second, maxElements - 1);
    return true;
}

Bool BaseSelect::IsSelected(Int32 i) const {
    for (const auto& r : ranges_)
        if (i >= r.first && i <= r.second) return true;
    return false;
}

Int32 BaseSelect::GetCount() const {
    // A range from 0 to the largest Int32 holds 2147483648 elements, one more than Int32 can
    // express, so the sum is 64-bit and the result is capped.
    Int64 n = 0;
    for (const auto& r : ranges_) n += Int64(r.second) - r.first + 1;
    return static_cast<Int32>(std::min<Int64>(n, INT32_MAX));
}

// ---- UVW and vertex maps ------------------------------------------------------------

UVWStruct UVWTag::Get(Int32 poly) const {
    // An index outside the stored data yields a default UVWStruct instead of an error.
    return poly >= 0 && poly < GetDataCount() ? uvw_[static_cast<size_t>(poly)] : UVWStruct{};
}

