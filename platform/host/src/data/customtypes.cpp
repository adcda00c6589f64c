// Gradients, include/exclude lists and their data type classes.

#include <algorithm>
#include <cmath>

#include "../internal.h"

// Implements the render set-up data, gradients, include/exclude lists, and the classes through
// which generic code allocates, copies, compares and frees the last two. A gradient keeps its
// knots in insertion order, and sampling works on a sorted copy that InitRender can prepare in
// advance. Copies are deep: a gradient owns its alpha gradient and a list owns one link per entry.
// Set-up without a document stores just the null document and the thread index.
void InitRenderStruct::Init(BaseDocument* d, Int32 thread_index) {
    doc = d;
    thread = thread_index;
    if (!d) return;
    docpath = d->GetDocumentPath();
    fps = d->GetFps();
    time = d->GetTime();
}

// ---- Gradient ---------------------------------------------------------------------

Gradient::Gradient(const Gradient& o) : knots_(o.knots_), data_(o.data_) {
    if (o.alpha_) alpha_ = std::make_unique<Gradient>(*o.alpha_);
}

Gradient& Gradient::operator=(const Gradient& o) {
    if (this != &o) {
        knots_ = o.knots_;
        data_ = o.data_;
        alpha_ = o.alpha_ ? std::make_unique<Gradient>(*o.alpha_) : nullptr;
        // The prepared copy was sorted from the old knots, so it must go with them. Until the next
        // InitRender, sampling sorts the new knots on each call.
        FreeRender();
    }
    return *this;
}

Gradient::~Gradient() = default;

Gradient* Gradient::Alloc() { return new Gradient(); }

void Gradient::Free(Gradient*& g) {
    delete g;
    g = nullptr;
}

GradientKnot Gradient::GetKnot(Int32 index) const {
    return index >= 0 && index < GetKnotCount() ? knots_[static_cast<size_t>(index)] : GradientKnot{};
}

// Appends whatever the position and replaces the caller's index with the slot number, so the third
// knot gets 2.
Int32 Gradient::InsertKnot(const GradientKnot& knot) {
    knots_.push_back(knot);
    knots_.back().index = GetKnotCount() - 1;
    return GetKnotCount() - 1;
}

Bool Gradient::SetKnot(Int32 index, const GradientKnot& knot) {
    if (index < 0 || index >= GetKnotCount()) return false;
    knots_[static_cast<size_t>(index)] = knot;
    return true;
}

void Gradient::FlushKnots() { knots_.clear(); }

// Creates the alpha gradient on first request, but only in colour-alpha mode. Leaving that mode
// hides an existing one without deleting it.
Gradient* Gradient::GetAlphaGradient() {
    if (data_.GetInt32(GRADIENT_MODE, GRADIENTMODE_COLOR) != GRADIENTMODE_COLORALPHA) return nullptr;
    if (!alpha_) alpha_ = std::make_unique<Gradient>();
    return alpha_.get();
}

// Cannot create one, so null is possible even in colour-alpha mode.
const Gradient* Gradient::GetAlphaGradient() const {
    if (data_.GetInt32(GRADIENT_MODE, GRADIENTMODE_COLOR) != GRADIENTMODE_COLORALPHA) return nullptr;
    return alpha_.get();
}

Bool Gradient::SetData(Int32 id, const GeData& data) {
    data_.SetData(id, data);
    return true;
}

Bool Gradient::IsSmooth() const {
    // The entry id and the value that means smooth differ between host generations, so the value
    // is chosen to match the id in use.
    const Int32 e = nbx::host::gradient_interpolation_entry();
    const Int32 smooth = e == GRADIENT_INTERPOLATION_2023 ? GRADIENT_INTERPOLATION_SMOOTH_2023
                                                          : GRADIENT_INTERPOLATION_SMOOTH_R15;
    return data_.GetInt32(e, -1) == smooth;
}

namespace {

// The stable sort keeps knots at the same position in insertion order, which decides the colours
// on each side of a hard edge.
std::vector<GradientKnot> sorted_knots(const std::vector<GradientKnot>& knots) {
    std::vector<GradientKnot> s = knots;
    std::stable_sort(s.begin(), s.end(), [](const GradientKnot& a, const GradientKnot& b) { return a.pos < b.pos; });
    return s;
}

Vector sample(const std::vector<GradientKnot>& k, Float x, bool smooth, bool clamp) {
    if (k.empty()) return Vector();
    Vector c;
    // Positions outside the knots take the nearest end colour. Written as a negation, the test
    // also sends a NaN position to the first knot.
    if (!(x > k.front().pos)) {
        c = k.front().col * k.front().brightness;
    } else if (!(x < k.back().pos)) {
        c = k.back().col * k.back().brightness;
    } else {
        // Finds the last knot at or before x that still has a successor. With knots at 0, 0.5, 0.5
        // and 1, x = 0.5 stops at the second of the pair, so its colour begins exactly there.
        size_t i = 0;
        while (i + 2 < k.size() && !(x < k[i + 1].pos)) ++i;
        const GradientKnot& a = k[i];
        const GradientKnot& b = k[i + 1];
        const Float span = b.pos - a.pos;
        Float t = span > 0 ? (x - a.pos) / span : 1.0;
        // A bias between 0 and 1 is the point of the segment where the mix reaches one half: for
        // 0.25 the exponent is 0.5, and t = 0.25 becomes 0.5. Biases at or beyond the ends give no
        // usable exponent and become steps.
        if (a.bias != 0.5) {
            if (a.bias <= 0.0) t = t >= 1.0 ? 1.0 : 0.0;
            else if (a.bias >= 1.0) t = t > 0.0 ? 1.0 : 0.0;
            else t = std::pow(t, std::log(0.5) / std::log(a.bias));
        }
        // Eases both ends after the bias has been applied; t = 0.25 becomes 0.15625.
        if (smooth) t = t * t * (3.0 - 2.0 * t);
        const Vector ca = a.col * a.brightness, cb = b.col * b.brightness;
        c = ca + (cb - ca) * t;
    }
    if (clamp) {
        c.x = std::clamp(c.x, 0.0, 1.0);
        c.y = std::clamp(c.y, 0.0, 1.0);
        c.z = std::clamp(c.z, 0.0, 1.0);
    }
    return c;
}

}  // namespace

// Takes a snapshot of the knots. Later knot edits show only after another InitRender, or after
// FreeRender returns sampling to the live knots.
Bool Gradient::InitRender(const InitRenderStruct&) {
    render_ = sorted_knots(knots_);
    prepared_ = true;
    return true;
}

void Gradient::FreeRender() {
    render_.clear();
    prepared_ = false;
}

Vector Gradient::CalcGradientPixel(Float pos) const {
    // Clamping and smoothing are read from the settings on each call, so changes to them take
    // effect even on a prepared gradient.
    const bool clamp = !data_.GetBool(GRADIENT_UNCLAMPED, false);
    if (prepared_) return sample(render_, pos, IsSmooth(), clamp);
    return sample(sorted_knots(knots_), pos, IsSmooth(), clamp);
}

// Knots are compared in insertion order, so two gradients that look alike can still differ. A
// knot's index is not compared.
bool Gradient::operator==(const Gradient& o) const {
    if (knots_.size() != o.knots_.size() || !(data_ == o.data_)) return false;
    for (size_t i = 0; i < knots_.size(); ++i) {
        const GradientKnot& a = knots_[i];
        const GradientKnot& b = o.knots_[i];
        if (a.col != b.col || a.brightness != b.brightness || a.pos != b.pos || a.bias != b.bias) return false;
    }
    const Gradient* x = alpha_.get();
    const Gradient* y = o.alpha_.get();
    // An empty alpha gradient counts as a missing one, because merely asking for it through
    // GetAlphaGradient can create it.
    const bool ex = !x || (x->knots_.empty() && x->data_.GetEntryCount() == 0);
    const bool ey = !y || (y->knots_.empty() && y->data_.GetEntryCount() == 0);
    if (ex || ey) return ex && ey;
    return *x == *y;
}

// ---- InExcludeData ---------------------------------------------------------------

InExcludeData::InExcludeData(const InExcludeData& o) { CopyFrom(o, nullptr); }

InExcludeData& InExcludeData::operator=(const InExcludeData& o) {
    if (this != &o) CopyFrom(o, nullptr);
    return *this;
}

// Builds all entries before replacing the old ones. Each entry gets a link of its own, and trn
// goes to every link so that it can take part in a larger copy.
Bool InExcludeData::CopyFrom(const InExcludeData& src, AliasTrans* trn) {
    if (this == &src) return true;
    std::vector<Entry> copy;
    copy.reserve(src.entries_.size());
    for (const Entry& e : src.entries_) {
        Entry c;
        c.link = std::make_unique<BaseLink>();
        c.link->CopyFrom(e.link.get(), 0, trn);
        c.flags = e.flags;
        copy.push_back(std::move(c));
    }
    entries_ = std::move(copy);
    return true;
}

BaseList2D* InExcludeData::ObjectFromIndex(const BaseDocument* doc, Int32 i) const {
    return i >= 0 && i < GetObjectCount() ? entries_[static_cast<size_t>(i)].link->GetLink(doc) : nullptr;
}

Int32 InExcludeData::GetFlags(Int32 i) const {
    return i >= 0 && i < GetObjectCount() ? entries_[static_cast<size_t>(i)].flags : 0;
}

Bool InExcludeData::InsertObject(BaseList2D* node, Int32 flags) {
    Entry e;
    e.link = std::make_unique<BaseLink>();
    e.link->SetLink(node);
    e.flags = flags;
    entries_.push_back(std::move(e));
    return true;
}

const BaseLink* InExcludeData::GetEntryLink(Int32 i) const {
    return i >= 0 && i < GetObjectCount() ? entries_[static_cast<size_t>(i)].link.get() : nullptr;
}

// Order matters: the same nodes and flags in another sequence are a different list.
bool InExcludeData::operator==(const InExcludeData& o) const {
    if (entries_.size() != o.entries_.size()) return false;
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].flags != o.entries_[i].flags ||
            entries_[i].link->GetTarget() != o.entries_[i].link->GetTarget())
            return false;
    return true;
}

// ---- data type classes -----------------------------------------------------------
// Scene files keep both types in forms of their own, so neither writes a
// token stream.

namespace nbx::host {
namespace {

// The casts are unchecked, so data handed to these methods must be of type T, as AllocData makes
// it.
template <typename T, Int32 kId>
class BuiltinDataType : public CustomDataTypeClass {
public:
    Int32 GetId() override { return kId; }
    CustomDataType* AllocData() override { return new T(); }
    void FreeData(CustomDataType* d) override { delete static_cast<T*>(d); }
    Bool CopyData(const CustomDataType* src, CustomDataType* dst, AliasTrans* trn) override {
        // Plain assignment would copy the links without trn, so lists go through CopyFrom.
        if constexpr (std::is_same_v<T, InExcludeData>)
            return static_cast<T*>(dst)->CopyFrom(*static_cast<const T*>(src), trn);
        else
            *static_cast<T*>(dst) = *static_cast<const T*>(src);
        return true;
    }
    Int32 Compare(const CustomDataType* a, const CustomDataType* b) override {
        // Tells only equal (0) from different (1); the result gives no order to sort by.
        return *static_cast<const T*>(a) == *static_cast<const T*>(b) ? 0 : 1;
    }
    Bool WriteData(const CustomDataType*, HyperFile*) override { return false; }
    Bool ReadData(CustomDataType*, HyperFile*, Int32) override { return false; }
    const Char* GetResourceSym() override {
        return kId == CUSTOMDATATYPE_GRADIENT ? "GRADIENT" : "INEXCLUDE_LIST";
    }
};

}  // namespace

// The class object is static and shared, so callers must not delete it.
CustomDataTypeClass* gradient_data_type_class() {
    static BuiltinDataType<Gradient, CUSTOMDATATYPE_GRADIENT> c;
    return &c;
}

CustomDataTypeClass* inexclude_data_type_class() {
    static BuiltinDataType<InExcludeData, CUSTOMDATATYPE_INEXCLUDE_LIST> c;
    return &c;
}

}  // namespace nbx::host
