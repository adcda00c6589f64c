#pragma once
// Parameter animation: a track per animated parameter, its curve and keys.
//
// Evaluated at time t (seconds): before the first key the first value,
// after the last the last; between keys k and k+1 the value of k when k
// steps, else the mix by the time fraction. Float and Vector values can be
// linear; every other type steps.

#include <memory>
#include <vector>

#include "nbxsdk/containers.h"

class BaseList2D;
class CCurve;

class CKey {
public:
    BaseTime GetTime() const { return time_; }
    // The value of a Float key (Int32 and Bool keys convert), else 0.
    Float GetValue() const { return value_.GetFloat(); }
    const GeData& GetGeData() const { return value_; }
    // Keeps the key's type: an Int32 key takes the value truncated, a Bool
    // key value != 0.
    void SetValue(CCurve* seq, Float v);
    void SetGeData(CCurve* seq, const GeData& d);
    Int32 GetInterpolation() const { return interpolation_; }
    void SetInterpolation(CCurve* seq, Int32 inter);

private:
    friend class CCurve;
    BaseTime time_;
    GeData value_;
    Int32 interpolation_ = CINTERPOLATION_LINEAR;
};

class CCurve {
public:
    CCurve() = default;
    CCurve(const CCurve& o) { *this = o; }
    CCurve& operator=(const CCurve& o);

    Int32 GetKeyCount() const { return static_cast<Int32>(keys_.size()); }
    CKey* GetKey(Int32 index);
    const CKey* GetKey(Int32 index) const;
    // A new key, inserted in time order (after keys of the same time).
    CKey* AddKey(const BaseTime& time);

    // The value at t seconds (empty without keys).
    GeData Evaluate(Float t) const;

private:
    std::vector<std::unique_ptr<CKey>> keys_;
};

class CTrack {
public:
    // A track for parameter `id` of `bl`; insert it with InsertTrackSorted.
    static CTrack* Alloc(BaseList2D* bl, const DescID& id);
    static void Free(CTrack*& track);

    CCurve* GetCurve() { return &curve_; }
    const CCurve* GetCurve() const { return &curve_; }
    const DescID& GetDescriptionID() const { return id_; }
    // Takes the track out of the node it was inserted into; the caller then
    // owns it (CTrack::Free). Nothing for a track of no node.
    void Remove();

private:
    friend class BaseList2D;
    explicit CTrack(const DescID& id) : id_(id) {}
    DescID id_;
    CCurve curve_;
    BaseList2D* owner_ = nullptr;
};
