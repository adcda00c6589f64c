#pragma once
// The host's own custom data types: colour gradients (CUSTOMDATATYPE_GRADIENT)
// and include/exclude lists of nodes (CUSTOMDATATYPE_INEXCLUDE_LIST).

#include <memory>
#include <vector>

#include "nbxsdk/containers.h"

class BaseDocument;

// What a gradient or shader needs to know about the render it is prepared for.
class InitRenderStruct {
public:
    InitRenderStruct() = default;
    explicit InitRenderStruct(BaseDocument* doc) { Init(doc); }
    // Takes the document's path, frame rate and time; a null document leaves
    // the defaults.
    void Init(BaseDocument* doc, Int32 thread = -1);

    BaseDocument* doc = nullptr;
    Filename docpath;
    Int32 fps = 30;
    BaseTime time;
    Int32 thread = -1;
};

struct GradientKnot {
    Vector col{1.0, 1.0, 1.0};
    Float brightness = 1.0;
    Float pos = 0.0;
    Float bias = 0.5;    // where between this knot and the next the mix is half way
    Int32 index = 0;
};

// A gradient: knots plus data entries (GRADIENT_MODE, GRADIENT_UNCLAMPED and
// the interpolation entry of the SDK generation the host runs,
// GRADIENT_INTERPOLATION_R15 or GRADIENT_INTERPOLATION_2023).
//
// Sampling at x: the knots in position order (equal positions in insertion
// order); before the first knot the first colour, after the last the last;
// between knots k and k+1 at fraction t = (x - pos_k) / (pos_k+1 - pos_k):
// t is bent by knot k's bias b (t^(ln 0.5 / ln b), so 0.5 is no change),
// smooth interpolation applies 3t^2 - 2t^3, and the colour is
// col_k * brightness_k mixed with col_k+1 * brightness_k+1 by t. Unless
// GRADIENT_UNCLAMPED is set, each component is clamped to [0, 1]. An empty
// gradient is black.
class Gradient : public CustomDataType {
public:
    Gradient() = default;
    Gradient(const Gradient& o);
    Gradient& operator=(const Gradient& o);
    ~Gradient();

    static Gradient* Alloc();
    static void Free(Gradient*& g);

    Int32 GetKnotCount() const { return static_cast<Int32>(knots_.size()); }
    // The knot, or a default knot for an index out of range.
    GradientKnot GetKnot(Int32 index) const;
    // Appends the knot; answers its index.
    Int32 InsertKnot(const GradientKnot& knot);
    Bool SetKnot(Int32 index, const GradientKnot& knot);
    void FlushKnots();

    // The alpha part, when the mode is GRADIENTMODE_COLORALPHA (made empty on
    // first use); null otherwise. Alpha is the first component of its samples.
    Gradient* GetAlphaGradient();
    const Gradient* GetAlphaGradient() const;

    GeData GetData(Int32 id) const { return data_.GetData(id); }
    Bool SetData(Int32 id, const GeData& data);
    // Layer access to all data entries.
    const BaseContainer& GetDataContainer() const { return data_; }

    // Prepares sampling; Calc... is then safe from many threads at once.
    Bool InitRender(const InitRenderStruct& irs);
    void FreeRender();
    Vector CalcGradientPixel(Float pos) const;

    // Linear or smooth, read from the interpolation entry of the running SDK
    // generation (linear when unset).
    Bool IsSmooth() const;

    bool operator==(const Gradient& o) const;

private:
    std::vector<GradientKnot> knots_;
    BaseContainer data_;
    std::unique_ptr<Gradient> alpha_;
    std::vector<GradientKnot> render_;   // sorted knots while prepared
    bool prepared_ = false;
};

// A list of linked nodes, each with flags.
class InExcludeData : public CustomDataType {
public:
    InExcludeData() = default;
    InExcludeData(const InExcludeData& o);
    InExcludeData& operator=(const InExcludeData& o);

    Int32 GetObjectCount() const { return static_cast<Int32>(entries_.size()); }
    // The node of entry i when it exists in `doc` (see BaseLink::GetLink).
    BaseList2D* ObjectFromIndex(const BaseDocument* doc, Int32 i) const;
    Int32 GetFlags(Int32 i) const;
    Bool InsertObject(BaseList2D* node, Int32 flags);

    // Layer access for copying and saving.
    const BaseLink* GetEntryLink(Int32 i) const;
    Bool CopyFrom(const InExcludeData& src, AliasTrans* trn);
    bool operator==(const InExcludeData& o) const;

private:
    struct Entry {
        std::unique_ptr<BaseLink> link;
        Int32 flags = 0;
    };
    std::vector<Entry> entries_;
};
