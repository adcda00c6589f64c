// Tracks, curves and keys.

#include <algorithm>
#include <cmath>

#include "../internal.h"

// Keeps the keys of an animated value in time order and samples them. AddKey finds the place for a
// new key, and Evaluate relies on that order, holding the end values outside the keys' range.
// SetValue converts to the type the key already has, whereas SetGeData replaces the value, type
// included. The curve owns its keys one by one, so a key pointer survives later AddKey calls but
// not an assignment to the curve.
void CKey::SetValue(CCurve*, Float v) {
    switch (value_.GetType()) {
        case DA_LONG: value_.SetInt32(GeData(v).GetInt32()); break;
        case DA_BOOL: value_.SetBool(v != 0.0); break;
        default: value_.SetFloat(v); break;
    }
}

void CKey::SetGeData(CCurve*, const GeData& d) { value_ = d; }

void CKey::SetInterpolation(CCurve*, Int32 inter) { interpolation_ = inter; }

CCurve& CCurve::operator=(const CCurve& o) {
    if (this == &o) return *this;
    // Built aside and moved in at the end, so a failed allocation leaves this curve's keys as they
    // were.
    std::vector<std::unique_ptr<CKey>> keys;
    keys.reserve(o.keys_.size());
    for (const auto& k : o.keys_) keys.push_back(std::make_unique<CKey>(*k));
    keys_ = std::move(keys);
    return *this;
}

CKey* CCurve::GetKey(Int32 index) {
    return index >= 0 && index < GetKeyCount() ? keys_[static_cast<size_t>(index)].get() : nullptr;
}

const CKey* CCurve::GetKey(Int32 index) const {
    return index >= 0 && index < GetKeyCount() ? keys_[static_cast<size_t>(index)].get() : nullptr;
}

CKey* CCurve::AddKey(const BaseTime& time) {
    const Float t = time.Get();
    // A key at an existing time goes after the one already there; both stay.
    auto it = std::find_if(keys_.begin(), keys_.end(), [t](const std::unique_ptr<CKey>& k) {
        return k->GetTime().Get() > t;
    });
    auto k = std::make_unique<CKey>();
    k->time_ = time;
    return keys_.insert(it, std::move(k))->get();
}

GeData CCurve::Evaluate(Float t) const {
    if (keys_.empty()) return GeData();
    // Written as a negation so that a NaN time also ends here, at the first key.
    if (!(t > keys_.front()->GetTime().Get())) return keys_.front()->GetGeData();
    if (!(t < keys_.back()->GetTime().Get())) return keys_.back()->GetGeData();
    // k stops at the second-last key at the latest, so key k + 1 exists below.
    size_t k = 0;
    while (k + 2 < keys_.size() && !(t < keys_[k + 1]->GetTime().Get())) ++k;
    const CKey& a = *keys_[k];
    const CKey& b = *keys_[k + 1];
    const Float t0 = a.GetTime().Get(), t1 = b.GetTime().Get();
    const GeData& va = a.GetGeData();
    const GeData& vb = b.GetGeData();
    if (a.GetInterpolation() == CINTERPOLATION_STEP || !(t1 > t0) || va.GetType() != vb.GetType())
        return va;
    const Float f = (t - t0) / (t1 - t0);
    // Reals and vectors are blended: from 2 at time 0 to 6 at time 4, t = 1 gives f = 0.25 and the
    // value 3. Other types hold until the next key.
    switch (va.GetType()) {
        case DA_REAL: return GeData(va.GetFloat() + (vb.GetFloat() - va.GetFloat()) * f);
        case DA_VECTOR: return GeData(va.GetVector() + (vb.GetVector() - va.GetVector()) * f);
        default: return va;
    }
}

// The node argument is not used; a track gets its owner in InsertTrackSorted.
CTrack* CTrack::Alloc(BaseList2D*, const DescID& id) { return new CTrack(id); }

void CTrack::Free(CTrack*& track) {
    delete track;
    track = nullptr;
}
