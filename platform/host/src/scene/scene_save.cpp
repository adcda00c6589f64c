// Writing scene files.
//
// Everything a load reads is written back so that loading the result gives
// an equal document: values keep their types (a Float that holds a whole
// number is written 4.0, an Int32 where the node type expects a Float as
// {"i": 4}), times keep numerator and denominator, numbers that JSON cannot
// hold are written as "nan", "inf" and "-inf". Nothing is written that a
// load refuses: a time the host cannot take, or a value of a plug-in's
// parameter in a form its description does not take, refuses the save
// instead, naming the value, so a saved scene always opens again. Beyond
// what the writer checks as it writes, the text is read back by the scene
// reader before it is stored, custom data by the plug-ins that own it (a
// curve whose knot is no finite number): what the reader refuses, the save
// refuses, naming the value where the reader does.

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "nbxfiles/whole_file.h"
#include "scene_common.h"
#include "scene_folder.h"
#include "scene_params.h"

namespace nbx::host {
namespace {

using scene::Path;
using Compact = rapidjson::Writer<rapidjson::StringBuffer>;
using Pretty = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Thrown by fail() from anywhere in the writer and caught in scene_text, which puts the file name
// in front of the text and hands it on as the SceneError.
struct SaveFailure {
    std::string text;
};

// Puts the place in the scene in front of the reason. It does not return, so a caller may end a
// branch with it and go on as if the condition held. Text already in the writer's buffer is
// dropped with the writer.
[[noreturn]] void fail(const Path& p, const std::string& what) { throw SaveFailure{p.str() + ": " + what}; }

// The shortest decimal text that reads back as exactly `v` (finite): for a
// float the shortest that reads back as that float in single precision,
// for a double as that double. Laid out as RapidJSON lays out a double, so
// a number keeps the text earlier saves gave it: positional from 1e-6 up to
// 1e21, with ".0" after a whole number so that it reads back as a real,
// else one digit, the fraction and an exponent without '+' ("1e-300",
// "3.4028235e38").
template <typename T>
std::string shortest_text(T v) {
    // The longest scientific text of a double, such as "-1.2345678901234567e-308", has 24
    // characters, so the 64 here always suffice and the error code of to_chars needs no test.
    char sci[64];
    // Without a precision argument to_chars gives the fewest digits that read back as the same
    // value of type T. The type of `v` therefore decides the result: the float next to 0.1 gives
    // "1e-01" as a float, but a long row of digits once widened to double.
    const std::to_chars_result r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    // "-d.ddde-XX": the sign, the digits without the point, the exponent.
    const char* p = sci;
    const char* end = r.ptr;
    std::string out;
    // The sign goes out first, so the layouts below deal with digits alone. Negative zero keeps
    // its sign this way and becomes "-0.0".
    if (*p == '-') out += *p++;
    // A finite value always has an 'e' in this form. "inf" and "nan" have none, and the parsing
    // below would run past the text, which is why callers test for finiteness first.
    const char* e = std::find(p, end, 'e');
    std::string digits(1, *p);
    // With more than one digit the second character is the decimal point, so the copy starts two
    // characters on: "1.2345e+02" gives the digits "12345". A single digit, as in "4e+00", has no
    // point to skip.
    if (e - p > 1) digits.append(p + 2, e);
    const char* x = e + 1;
    // std::from_chars takes a minus sign but no plus sign; with the '+' left in place it would
    // fail and leave the exponent at 0.
    if (*x == '+') ++x;
    int exponent = 0;
    std::from_chars(x, end, exponent);
    const int n = static_cast<int>(digits.size());
    // The scientific form has one digit before the point, hence the one added. 123.45 has exponent
    // 2 and point 3; 0.1 has exponent -1 and point 0; 0.00025 has exponent -4 and point -3.
    const int point = exponent + 1;   // digits before the decimal point
    // A whole number whose digits all lie before the point. 1500 has digits "15" and point 4, so
    // two zeros are added and the result is "1500.0"; zero gives "0.0". The limit of 21 lets 1e20
    // through as a plain number and sends 1e21 to the exponent form.
    if (n <= point && point <= 21) {
        out += digits;
        out.append(static_cast<size_t>(point - n), '0');
        out += ".0";
    } else if (0 < point && point <= 21) {
        // The point falls within the digits: "12345" with point 3 becomes "123.45". The first
        // branch has taken every case where no digit would be left after the point.
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point), std::string::npos);
    } else if (-6 < point && point <= 0) {
        // Numbers below 1 down to 1e-6. A negative point is the count of zeros after "0.": for
        // 0.00025 it is -3, which gives "0.", "000" and "25". 1e-6 has point -5 and still comes
        // here, 1e-7 has point -6 and does not.
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else {
        // Very large and very small numbers. 1.5e-7 has digits "15" and exponent -7 and becomes
        // "1.5e-7"; with a single digit no point is written, as in "1e21". std::to_string leaves
        // out the leading zero that to_chars puts in the exponent.
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += std::to_string(exponent);
    }
    return out;
}

// A number as the double it is: every value reads back bit for bit (a
// saved scene runs as the one saved), in the shortest text that does, so a
// value typed as 0.1 is written 0.1. Numbers that JSON cannot hold are
// written as "nan", "inf" and "-inf".
template <typename W>
void write_float(W& w, Float f) {
    if (std::isfinite(f)) {
        // RawValue copies the text as it stands and adds only the separators around it, so the
        // digits chosen here reach the file unchanged.
        const std::string text = shortest_text(f);
        w.RawValue(text.data(), text.size(), rapidjson::kNumberType);
    } else {
        // These go out as JSON strings, so a place where a string is also a possible value needs a
        // wrapper to tell them apart; value() writes {"f": "nan"} for that reason.
        w.String(std::isnan(f) ? "nan" : (f > 0 ? "inf" : "-inf"));
    }
}

// A number a single-precision slot holds (an `f32` token) in the shortest
// text that reads back as that single-precision number: 0.1 and not
// 0.10000000149011612, 3.4028235e38 for the largest. The reader rounds it
// to single precision, so it reads back bit for bit.
template <typename W>
void write_single(W& w, Float f) {
    // The words for nan and the infinities are the same in both precisions, so write_float
    // supplies them.
    if (!std::isfinite(f)) {
        write_float(w, f);
        return;
    }
    // The cast selects the float form of to_chars. Passing the double on would bring back the
    // digits that only double precision needs.
    const std::string text = shortest_text(static_cast<float>(f));
    w.RawValue(text.data(), text.size(), rapidjson::kNumberType);
}

// A whole number as an integer literal where that is exact.
template <typename W>
void write_whole(W& w, Float n) {
    // The bound is 2 to the 53rd, up to which a double holds every whole number, so the cast to
    // int64_t is exact. Larger numbers go out as reals. A nan fails the comparison and an infinity
    // exceeds the bound, so neither reaches the cast.
    if (std::abs(n) <= 9007199254740992.0) w.Int64(static_cast<int64_t>(n));
    else write_float(w, n);
}

// The form for vectors inside a compact array or object that is already open. SceneWriter::vector
// is the one for a vector that is a value of its own in the indented text.
template <typename W>
void write_vector(W& w, const Vector& v) {
    w.StartArray();
    write_float(w, v.x);
    write_float(w, v.y);
    write_float(w, v.z);
    w.EndArray();
}

// A time a load would refuse (time_fault) refuses the save, naming `what`
// ("the time", or the parameter that holds it).
void check_time(Float numerator, Float denominator, Int32 fps, const Path& p,
                const std::string& what = "the time") {
    // An empty text from time_fault means the time is accepted; any other text is the reason and
    // ends the save through fail().
    const std::string why = time_fault(numerator, denominator, fps);
    if (!why.empty()) fail(p, what + " is no time a scene holds: " + why);
}

// The members of a time: "frame" when the denominator is the frame rate
// and the numerator whole, else "t": [numerator, denominator].
template <typename W>
void write_time_members(W& w, const BaseTime& t, Int32 fps, const Path& p) {
    const Float n = t.GetNumerator(), d = t.GetDenominator();
    // The check comes before any key is written, and both forms below pass through it, so
    // keyframes, animation keys and document times are all held to the same rule.
    check_time(n, d, fps, p);
    // At 30 frames a second 15/30 is written as "frame": 15, while 7.5/30 becomes "t": [7.5, 30.0]
    // and 1/4 becomes "t": [1.0, 4.0]. Another denominator is not converted to frames even where
    // it would come out whole, because the numerator and denominator must both come back as they
    // were.
    if (d == fps && std::isfinite(n) && n == std::trunc(n)) {
        w.Key("frame");
        write_whole(w, n);
    } else {
        w.Key("t");
        w.StartArray();
        write_float(w, n);
        write_float(w, d);
        w.EndArray();
    }
}

// Builds the text of one document. The indented writer w_ holds the structure, while small values
// are made in a compact writer of their own and put in as raw text. The methods for nodes hand a
// Path down with them, kept in step with the keys and indexes written, so that fail() can name the
// spot. One instance serves for one call of write(), since neither the buffer nor the object
// counter is reset.
class SceneWriter {
public:
    // `folder`: the document's folder as the file stores it (empty: none).
    // `moment`: whether the text holds the document's current time.
    SceneWriter(BaseDocument* doc, std::string folder, bool moment = true)
        : doc_(doc), folder_(std::move(folder)), moment_(moment), w_(buf_) {
        w_.SetIndent(' ', 2);
        // A frame rate of zero or less is replaced by 1 for the writer's own comparisons and time
        // checks; document() still writes the rate the document itself gives.
        fps_ = doc->GetFps() > 0 ? doc->GetFps() : 1;
    }

    // Gives the whole scene text with a newline at its end, or leaves through a SaveFailure when
    // some value cannot be stored.
    std::string write();

private:
    void key(const char* k) { w_.Key(k); }
    // A small array on one line.
    template <typename F>
    void raw_array(F&& fill) {
        // The array is made in a buffer of its own by a writer without indentation and then handed
        // over as one finished value. `fill` must write through the writer it is given: writing to
        // w_ would put the elements into the enclosing structure. It must also close whatever it
        // opens, since RawValue does not check the text.
        rapidjson::StringBuffer b;
        Compact c(b);
        c.StartArray();
        fill(c);
        c.EndArray();
        w_.RawValue(b.GetString(), b.GetSize(), rapidjson::kArrayType);
    }
    // Keeps the three numbers on one line in the indented file.
    void vector(const Vector& v) {
        raw_array([&](Compact& c) {
            write_float(c, v.x);
            write_float(c, v.y);
            write_float(c, v.z);
        });
    }
    void time(const BaseTime& t, const Path& p);
    void value(const GeData& d, Int32 hint, const Path& p);
    // `reg` supplies the parameter types that decide how an integer is written and may be null.
    // `skip` names entries left out and may be null too. `type` is handed to `skip` and also picks
    // out the render settings, so it matters even without a `skip`.
    void container(const BaseContainer& bc, const Path& p, const NodeType* reg, bool (*skip)(Int32, Int32), Int32 type);
    // Node graphs and the document's particle system (the end of this file).
    void xpresso(GvNodeMaster* master, const Path& p);
    void particle_groups();
    // `alpha_part` is true for the gradient written under another one's "alpha" key; it stops the
    // recursion after that one level.
    void gradient(const Gradient& g, bool alpha_part);
    void tracks(const BaseList2D* node, const Path& p);
    // Refuses the save when a parameter of the node's description, or a key
    // of its track, holds a value a load refuses for that parameter.
    void check_described(const BaseList2D* node, const Path& p);
    void check_described_value(const BaseList2D* node, const DescriptionResource::Param& param, const GeData& d,
                               const Path& p);
    void tokens(const std::vector<HyperFileToken>& t);
    void node_data(GeListNode* node, const Path& p);
    void object(BaseObject* op, const Path& p, bool in_cache);
    void tag(BaseTag* t, const Path& p);
    void document();
    void render_data(const Path& p);
    void materials(const Path& p);
    // Hides the free function of the same name and adds the refusal of nodes without a path.
    std::string node_path(const BaseList2D* n, const Path& p);

    // Not owned. Links are compared with it too: a target in another document is stored as an
    // empty link.
    BaseDocument* doc_;
    std::string folder_;
    bool moment_;
    // Set in the constructor, always above zero; a time whose denominator equals it can be written
    // as a frame number.
    Int32 fps_ = 30;
    // The number the next object outside a cache is expected to have. It counts objects in the
    // order they are written, a parent before its children.
    Int32 next_uip_ = 1;
    // Kept for the whole save, so that many nodes of one type share one lookup of their
    // description.
    scene::NodeDescriptions descriptions_;
    // Must stay declared before w_: members are set up in the order of declaration, and w_ is
    // given this buffer to write to.
    rapidjson::StringBuffer buf_;
    Pretty w_;
};

void SceneWriter::time(const BaseTime& t, const Path& p) {
    // A time is made as a compact object and placed as one raw value, so it takes a single line
    // wherever it stands. A refused time throws from write_time_members before anything of it
    // reaches w_.
    rapidjson::StringBuffer b;
    Compact c(b);
    c.StartObject();
    write_time_members(c, t, fps_, p);
    c.EndObject();
    w_.RawValue(b.GetString(), b.GetSize(), rapidjson::kObjectType);
}

std::string SceneWriter::node_path(const BaseList2D* n, const Path& p) {
    // The qualification is needed, since inside the class the plain name means this method. An
    // empty path is how the free function reports a node that a scene file cannot point to.
    std::string s = nbx::host::node_path(n);
    if (s.empty()) fail(p, "a link to a node that has no path in a scene file (inside a cache, or not an object or tag)");
    return s;
}

void SceneWriter::gradient(const Gradient& g, bool alpha_part) {
    w_.StartObject();
    // The entry that holds the interpolation, and the codes in it, come in two sets, R15 and 2023.
    // The entry found here decides which set the code is compared with, so both sets end up as the
    // same words in the file.
    const Int32 entry = gradient_interpolation_entry();
    const bool r15 = entry == GRADIENT_INTERPOLATION_R15;
    // The key is written only when the gradient holds the entry, so an unset interpolation is not
    // turned into a set one. A code that is neither linear nor smooth keeps its number.
    if (const GeData* in = g.GetDataContainer().GetDataPointer(entry)) {
        key("interp");
        const Int32 code = in->GetInt32();
        if (code == (r15 ? GRADIENT_INTERPOLATION_LINEAR_R15 : GRADIENT_INTERPOLATION_LINEAR_2023)) w_.String("linear");
        else if (code == (r15 ? GRADIENT_INTERPOLATION_SMOOTH_R15 : GRADIENT_INTERPOLATION_SMOOTH_2023)) w_.String("smooth");
        else w_.Int(code);
    }
    // Tests whether the entry is there, not its value: an explicit false is written as well.
    if (g.GetDataContainer().GetDataPointer(GRADIENT_UNCLAMPED)) {
        key("unclamped");
        w_.Bool(g.GetDataContainer().GetBool(GRADIENT_UNCLAMPED));
    }
    key("knots");
    w_.StartArray();
    for (Int32 i = 0; i < g.GetKnotCount(); ++i) {
        const GradientKnot k = g.GetKnot(i);
        // One compact object for each knot, so that a knot takes one line of the file.
        rapidjson::StringBuffer b;
        Compact c(b);
        c.StartObject();
        c.Key("pos");
        write_float(c, k.pos);
        c.Key("col");
        write_vector(c, k.col);
        c.Key("bright");
        write_float(c, k.brightness);
        c.Key("bias");
        write_float(c, k.bias);
        c.EndObject();
        w_.RawValue(b.GetString(), b.GetSize(), rapidjson::kObjectType);
    }
    w_.EndArray();
    // The alpha gradient is written in the same form as the colour gradient but without an "alpha"
    // of its own.
    if (!alpha_part) {
        if (const Gradient* a = g.GetAlphaGradient()) {
            key("alpha");
            gradient(*a, true);
        }
    }
    w_.EndObject();
}

void SceneWriter::tokens(const std::vector<HyperFileToken>& ts) {
    w_.StartArray();
    for (const HyperFileToken& t : ts) {
        // Each token becomes a two-part array, its kind and then its value, such as ["i32", 1].
        // The kind has to be stored because the number alone would not tell an Int32 from a float,
        // nor a string from a file name.
        rapidjson::StringBuffer b;
        Compact c(b);
        c.StartArray();
        switch (t.kind) {
            case HyperFileToken::Kind::Int32: c.String("i32"); c.Int(static_cast<int>(t.i)); break;
            case HyperFileToken::Kind::Float32: c.String("f32"); write_single(c, t.f); break;
            case HyperFileToken::Kind::Float64: c.String("f64"); write_float(c, t.f); break;
            case HyperFileToken::Kind::Bool: c.String("bool"); c.Bool(t.i != 0); break;
            // The length is passed along, so a string with a zero character inside is written
            // whole instead of ending there.
            case HyperFileToken::Kind::String: c.String("str"); c.String(t.s.c_str(), static_cast<rapidjson::SizeType>(t.s.size())); break;
            case HyperFileToken::Kind::Filename: c.String("file"); c.String(t.s.c_str(), static_cast<rapidjson::SizeType>(t.s.size())); break;
        }
        c.EndArray();
        w_.RawValue(b.GetString(), b.GetSize(), rapidjson::kArrayType);
    }
    w_.EndArray();
}

// The JSON form alone must tell the type, as the file stores none beside the value. Types that
// share a form with another are therefore wrapped in an object with a telling key: "i", "f",
// "file", "link". `hint` is the type the parameter is registered with and matters for integers
// alone.
void SceneWriter::value(const GeData& d, Int32 hint, const Path& p) {
    switch (d.GetType()) {
        case DA_NIL: w_.Null(); return;
        case DA_BOOL: w_.Bool(d.GetBool()); return;
        case DA_LONG:
            // A plain 4 under a float parameter would be read as the float 4.0, so an Int32 there
            // is written {"i": 4}. Under any other hint the plain integer already reads back as an
            // Int32.
            if (hint == DA_REAL) {
                w_.StartObject();
                key("i");
                w_.Int(d.GetInt32());
                w_.EndObject();
            } else {
                w_.Int(d.GetInt32());
            }
            return;
        case DA_REAL:
            // A finite number goes out bare, with ".0" when it is whole, which sets it apart from
            // an integer. For the rest, a bare "nan" would read as a string value, hence the
            // object with "f".
            if (std::isfinite(d.GetFloat())) {
                write_float(w_, d.GetFloat());
            } else {
                w_.StartObject();
                key("f");
                write_float(w_, d.GetFloat());
                w_.EndObject();
            }
            return;
        case DA_VECTOR: vector(d.GetVector()); return;
        case DA_TIME: time(d.GetTime(), p); return;
        case DA_STRING: {
            const std::string s = d.GetString().Utf8();
            w_.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
            return;
        }
        case DA_FILENAME: {
            const std::string s = d.GetFilename().GetString().Utf8();
            // Without the wrapper a file name would come back as a string.
            w_.StartObject();
            key("file");
            w_.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
            w_.EndObject();
            return;
        }
        case DA_CONTAINER: {
            const BaseContainer* bc = d.GetContainer();
            w_.StartObject();
            // The container's own id is written only when it is not zero. It stands beside the
            // entries instead of among them, since the keys within "container" are entry ids.
            if (bc->GetId() != 0) {
                key("id");
                w_.Int(bc->GetId());
            }
            key("container");
            // The ids in a nested container are not parameters of the node, so no registered types
            // are passed on and its integers are written plain.
            container(*bc, p.child("container"), nullptr, nullptr, 0);
            w_.EndObject();
            return;
        }
        case DA_ALIASLINK: {
            w_.StartObject();
            key("link");
            const BaseList2D* target = d.GetBaseLink()->GetTarget();
            // A link into another document reads as empty here, so it is
            // stored as empty.
            if (!target || target->GetDocument() != doc_) {
                w_.Null();
            } else {
                const std::string s = node_path(target, p);
                w_.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
            }
            w_.EndObject();
            return;
        }
        case CUSTOMDATATYPE_GRADIENT:
            w_.StartObject();
            key("gradient");
            gradient(*static_cast<const Gradient*>(d.GetCustomDataType(CUSTOMDATATYPE_GRADIENT)), false);
            w_.EndObject();
            return;
        // The list keeps its order and its empty entries: a missing target is written as null with
        // its flags, so the later entries keep their places. A target in another document counts
        // as missing, as with a single link.
        case CUSTOMDATATYPE_INEXCLUDE_LIST: {
            const auto* list = static_cast<const InExcludeData*>(d.GetCustomDataType(CUSTOMDATATYPE_INEXCLUDE_LIST));
            w_.StartObject();
            key("inex");
            w_.StartArray();
            for (Int32 i = 0; i < list->GetObjectCount(); ++i) {
                w_.StartObject();
                key("link");
                const BaseList2D* target = list->GetEntryLink(i)->GetTarget();
                if (!target || target->GetDocument() != doc_) {
                    w_.Null();
                } else {
                    // The entry's index goes into the path, so a refusal names the one entry whose
                    // target has no path.
                    const std::string s = node_path(target, p.child("inex").at(i));
                    w_.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
                }
                key("flags");
                w_.Int(list->GetFlags(i));
                w_.EndObject();
            }
            w_.EndArray();
            w_.EndObject();
            return;
        }
        default: {
            const Int32 type = d.GetType();
            // Any other type is left to the class registered for it. It writes into a HyperFile in
            // memory, whose tokens are then stored as JSON. Without such a class, or when its
            // WriteData does not succeed, the save is refused, because leaving the value out would
            // change the scene unnoticed.
            CustomDataTypeClass* cls = DataTypeRegistry::find(type);
            HyperFile hf;
            if (!cls || !call_plugin(plugin_call(cls, "WriteData", type),
                                      [&] { return cls->WriteData(d.GetCustomDataType(type), &hf); }))
                fail(p, "custom data type " + std::to_string(type) + " could not write its value");
            w_.StartObject();
            key("data");
            w_.Int(type);
            key("level");
            // The level is stored beside the tokens, as the tokens themselves do not say which
            // level of the type's data they were written at.
            w_.Int(DataTypeRegistry::disk_level(type));
            key("hf");
            tokens(hf.GetTokens());
            w_.EndObject();
            return;
        }
    }
}

// Writes the entries in the order the container holds them, with the id as a decimal string since
// JSON keys are strings. It writes the braces even when no entry is left, so callers test for
// entries before they write the key.
void SceneWriter::container(const BaseContainer& bc, const Path& p, const NodeType* reg, bool (*skip)(Int32, Int32),
                            Int32 type) {
    w_.StartObject();
    for (Int32 i = 0; i < bc.GetEntryCount(); ++i) {
        const Int32 id = bc.GetIndexId(i);
        // Left out entries are those the caller stores in a section of their own. The caller's
        // count must use the same test, or it would write an empty object or lose entries.
        if (skip && skip(type, id)) continue;
        Int32 hint = DA_NIL;
        if (reg) {
            auto it = reg->param_types.find(id);
            if (it != reg->param_types.end()) hint = it->second;
        }
        // These three settings are handled as floats although render_data passes no registered
        // types. An Int32 in one of them is therefore written as {"i": 1920} and keeps its type.
        if (type == Rbase && (id == RDATA_XRES || id == RDATA_YRES || id == RDATA_FRAMERATE)) hint = DA_REAL;
        const std::string k = std::to_string(id);
        w_.Key(k.c_str());
        value(*bc.GetIndexData(i), hint, p.child(k.c_str(), k.size()));
    }
    w_.EndObject();
}

// Tells which container entries have a named place in the file: the "light" and "camera" sections
// and the times of the document. object() and document() keep them out of "params", so that they
// are not stored twice. The light and document tests cover whole ranges of ids: an id added inside
// one of them disappears from "params" and has to be written in the named section instead.
bool layer_entry(Int32 type, Int32 id) {
    if (type == Olight) return id >= LIGHT_KIND && id <= LIGHT_SHADOW;
    if (type == Ocamera) return id == CAMERA_FOCUS || id == CAMERA_APERTURE;
    if (type == Dbase) return id >= DOCUMENT_TIME && id <= DOCUMENT_LOOPMAXTIME;
    return false;
}

void SceneWriter::tracks(const BaseList2D* node, const Path& p) {
    // No key at all is written for a node without tracks.
    if (node->GetCTrackCount() == 0) return;
    key("tracks");
    w_.StartArray();
    const NodeType* reg = NodeAccess::registration(node);
    for (Int32 i = 0; i < node->GetCTrackCount(); ++i) {
        const CTrack* t = node->GetCTrack(i);
        const Path tp = p.at(static_cast<size_t>(i));
        const DescID& id = t->GetDescriptionID();
        // A track is stored under a single parameter number. One that drives a part of a value,
        // say one component of a vector, has a longer id, and cutting it to its first level would
        // animate something else.
        if (id.GetDepth() != 1) fail(tp, "tracks of parts of a value cannot be stored");
        const CCurve* c = t->GetCurve();
        // The first key's interpolation stands for the whole track and a key repeats it only where
        // it differs. With the keys step, step, linear the track says "step" and the third key
        // alone carries "linear". A track without keys counts as linear.
        const Int32 interp = c->GetKeyCount() ? c->GetKey(0)->GetInterpolation() : CINTERPOLATION_LINEAR;
        Int32 hint = DA_NIL;
        if (reg) {
            auto it = reg->param_types.find(id[0].id);
            if (it != reg->param_types.end()) hint = it->second;
        }
        w_.StartObject();
        key("param");
        w_.Int(id[0].id);
        key("interp");
        w_.String(interp == CINTERPOLATION_STEP ? "step" : "linear");
        key("keys");
        w_.StartArray();
        for (Int32 k = 0; k < c->GetKeyCount(); ++k) {
            const CKey* key_ = c->GetKey(k);
            w_.StartObject();
            // Writes the time straight into the key's open object, so "frame" or "t" stands beside
            // "value" without an object of its own.
            write_time_members(w_, key_->GetTime(), fps_, tp.child("keys").at(static_cast<size_t>(k)));
            key("value");
            // Keys take the parameter's type when loaded; a key whose type
            // differs from the first key's cannot be stored.
            if (key_->GetGeData().GetType() != c->GetKey(0)->GetGeData().GetType())
                fail(tp.child("keys").at(static_cast<size_t>(k)), "keys of one track hold different types");
            value(key_->GetGeData(), hint, tp.child("keys").at(static_cast<size_t>(k)).child("value"));
            if (key_->GetInterpolation() != interp) {
                key("interp");
                w_.String(key_->GetInterpolation() == CINTERPOLATION_STEP ? "step" : "linear");
            }
            w_.EndObject();
        }
        w_.EndArray();
        w_.EndObject();
    }
    w_.EndArray();
}

void SceneWriter::check_described_value(const BaseList2D* node, const DescriptionResource::Param& param,
                                        const GeData& d, const Path& p) {
    // Built before the checks because both messages below begin with it; the time check puts it
    // where "the time" would stand otherwise.
    const std::string what = "parameter " + scene::param_label(param) + " of " + scene::node_text(node);
    // Asks the same question of the value's type that the description asks of a scene's values, so
    // a mismatch is named here, with the type found and the type expected. An Int32 in a float
    // parameter passes, and value() then keeps its type.
    if (!scene::form_suits(param, d.GetType()))
        fail(p, what + " holds " + scene::form_text(d.GetType()) + ", where it takes " + scene::expected_text(param) +
                    ": a scene would not open with it");
    // Writing the value would refuse a bad time as well, but without naming the parameter and the
    // node.
    if (d.GetType() == DA_TIME) check_time(d.GetTime().GetNumerator(), d.GetTime().GetDenominator(), fps_, p, what);
}

void SceneWriter::check_described(const BaseList2D* node, const Path& p) {
    const scene::DescribedParams* described = descriptions_.find(node->GetType());
    // Without a description there is nothing to compare with, and the node's values are written
    // unchecked at this point.
    if (!described) return;
    const BaseContainer& bc = *node->GetDataInstance();
    for (Int32 i = 0; i < bc.GetEntryCount(); ++i) {
        const Int32 id = bc.GetIndexId(i);
        // An id the description does not know passes without a check, in line with a load, which
        // keeps it with a warning.
        auto it = described->find(id);
        const std::string k = std::to_string(id);
        if (it != described->end())
            check_described_value(node, it->second, *bc.GetIndexData(i), p.child("params").child(k.c_str(), k.size()));
    }
    for (Int32 i = 0; i < node->GetCTrackCount(); ++i) {
        const CTrack* t = node->GetCTrack(i);
        const DescID& id = t->GetDescriptionID();
        // A track of a part of a value is passed over here; tracks() refuses it with a message of
        // its own.
        auto it = id.GetDepth() == 1 ? described->find(id[0].id) : described->end();
        if (it == described->end()) continue;
        const CCurve* c = t->GetCurve();
        // Built once for the track and extended for each key, in the shape tracks() gives its own
        // paths.
        const Path tracks = p.child("tracks"), track = tracks.at(static_cast<size_t>(i)), keys = track.child("keys");
        for (Int32 k = 0; k < c->GetKeyCount(); ++k)
            check_described_value(node, it->second, c->GetKey(k)->GetGeData(),
                                  keys.at(static_cast<size_t>(k)).child("value"));
    }
}

// Gives the plug-in behind the node its turn to store private data. A node without NodeData writes
// nothing, and one whose Write puts out no tokens gets no "hf" key. A Write that does not succeed
// refuses the save, as the data would otherwise be missing without notice.
void SceneWriter::node_data(GeListNode* node, const Path& p) {
    NodeData* nd = node->GetNodeData();
    if (!nd) return;
    HyperFile hf;
    if (!call_plugin(plugin_call(nd, "Write", node->GetType()), [&] { return nd->Write(node, &hf); }))
        fail(p, "the node could not write its data");
    if (hf.GetTokens().empty()) return;
    key("hf");
    tokens(hf.GetTokens());
}

// Writes the parts common to all tags, then the data some types hold outside their container, and
// the plug-in's own tokens last. The casts in the switch rest on the type number alone.
void SceneWriter::tag(BaseTag* t, const Path& p) {
    w_.StartObject();
    key("type");
    w_.Int(t->GetType());
    if (t->GetName().Content()) {
        key("name");
        w_.String(t->GetName().Utf8().c_str(), static_cast<rapidjson::SizeType>(t->GetName().Utf8().size()));
    }
    // Comes before the parameters and tracks are written, so an unsuitable value is reported by
    // its parameter's name and not by a later, more general message.
    check_described(t, p);
    if (t->GetDataInstance()->GetEntryCount()) {
        key("params");
        container(*t->GetDataInstance(), p.child("params"), NodeAccess::registration(t), nullptr, t->GetType());
    }
    tracks(t, p.child("tracks"));
    switch (t->GetType()) {
        case Tpolygonselection: {
            const BaseSelect* sel = static_cast<SelectionTag*>(t)->GetBaseSelect();
            key("selection");
            // A selection is stored as its ranges, each a pair of numbers, instead of as single
            // elements. The loop ends when GetRange finds no range with that number, so an empty
            // selection gives an empty array.
            raw_array([&](Compact& c) {
                Int32 a, b;
                for (Int32 s = 0; sel->GetRange(s, INT32_MAX, &a, &b); ++s) {
                    c.StartArray();
                    c.Int(a);
                    c.Int(b);
                    c.EndArray();
                }
            });
            break;
        }
        // A tag that holds no data is written without its list, as it was
        // read: an empty list on a polygon object is refused, since a list
        // has one entry per polygon or point.
        case Tuvw: {
            auto* u = static_cast<UVWTag*>(t);
            if (u->GetDataCount() == 0) break;
            key("uvw");
            raw_array([&](Compact& c) {
                for (Int32 i = 0; i < u->GetDataCount(); ++i) {
                    const UVWStruct s = u->Get(i);
                    c.StartArray();
                    write_vector(c, s.a);
                    write_vector(c, s.b);
                    write_vector(c, s.c);
                    write_vector(c, s.d);
                    c.EndArray();
                }
            });
            break;
        }
        case Tvertexmap: {
            auto* m = static_cast<VertexMapTag*>(t);
            if (m->GetDataCount() == 0) break;
            key("weights");
            raw_array([&](Compact& c) {
                for (Int32 i = 0; i < m->GetDataCount(); ++i) write_float(c, m->GetDataAddressR()[i]);
            });
            break;
        }
        case Texpresso: xpresso(static_cast<XPressoTag*>(t)->GetNodeMaster(), p.child("xpresso")); break;
        case Ttexture: {
            // The tag refers to its material by name, not by position. An empty name leaves the
            // key out.
            const std::string& m = static_cast<TextureTag*>(t)->GetMaterialName().Utf8();
            if (!m.empty()) {
                key("material");
                w_.String(m.c_str(), static_cast<rapidjson::SizeType>(m.size()));
            }
            break;
        }
        default: break;
    }
    node_data(t, p);
    w_.EndObject();
}

// Writes one object and, through recursion, its children and caches. `in_cache` is passed down
// unchanged to children and set for both caches, so everything below a cache is treated as part of
// it.
void SceneWriter::object(BaseObject* op, const Path& p, bool in_cache) {
    w_.StartObject();
    const Int32 type = op->GetType();
    if (op->GetName().Content()) {
        key("name");
        w_.String(op->GetName().Utf8().c_str(), static_cast<rapidjson::SizeType>(op->GetName().Utf8().size()));
    }
    key("type");
    // Three types have words in the file; every other type keeps its number.
    if (type == Onull) w_.String("null");
    else if (type == Olight) w_.String("light");
    else if (type == Ocamera) w_.String("camera");
    else w_.Int(type);

    // An object that keeps position, rotation and scale is stored that way, since a matrix would
    // not give back the same angles. Rotation and scale are left out when they are zero and one.
    // Otherwise the local matrix is stored, and nothing at all when it equals a default Matrix.
    if (const auto& psr = NodeAccess::psr(static_cast<const BaseObject*>(op))) {
        key("psr");
        w_.StartObject();
        key("pos");
        vector(psr->pos);
        if (psr->rot != Vector()) {
            key("rot");
            vector(psr->rot);
        }
        if (psr->scale != Vector(1.0)) {
            key("scale");
            vector(psr->scale);
        }
        w_.EndObject();
    } else if (op->GetMl() != Matrix()) {
        const Matrix m = op->GetMl();
        key("matrix");
        w_.StartObject();
        key("off");
        vector(m.off);
        key("v1");
        vector(m.v1);
        key("v2");
        vector(m.v2);
        key("v3");
        vector(m.v3);
        w_.EndObject();
    }
    // From here to "bits" a key is written only where the object differs from the value assumed
    // without it, which keeps plain objects short.
    if (!op->GetDeformMode()) {
        key("enabled");
        w_.Bool(false);
    }
    if (op->GetEditorMode() != MODE_UNDEF) {
        key("editor_mode");
        w_.Int(op->GetEditorMode());
    }
    if (op->GetRenderMode() != MODE_UNDEF) {
        key("render_mode");
        w_.Int(op->GetRenderMode());
    }
    // The expected number is the object's place in the writing order, counted from 1, or 0 inside
    // a cache. The third object outside caches gets no "uip" if its number is 3 and "uip": 7 if it
    // is 7. The counter moves on in both cases, but not for cache objects, so a cache does not
    // shift the numbers after it. Writing objects in another order would change which of them need
    // the key.
    const Int32 uip = in_cache ? 0 : next_uip_++;
    if (op->GetUniqueIP() != uip) {
        key("uip");
        w_.Int(op->GetUniqueIP());
    }
    if (op->GetAllBits() != 0) {
        key("bits");
        w_.Int(op->GetAllBits());
    }
    check_described(op, p);
    const BaseContainer& bc = *op->GetDataInstance();
    // Counts the entries that remain once those of the named sections are left out. A light with
    // nothing but its light settings thus gets no empty "params".
    Int32 own = 0;
    for (Int32 i = 0; i < bc.GetEntryCount(); ++i)
        if (!layer_entry(type, bc.GetIndexId(i))) ++own;
    if (own) {
        key("params");
        container(bc, p.child("params"), NodeAccess::registration(op), layer_entry, type);
    }
    // The settings layer_entry held back from "params" are written here by name, and for every
    // light, whether or not its container has the entries.
    if (type == Olight) {
        key("light");
        w_.StartObject();
        key("kind");
        w_.String(bc.GetInt32(LIGHT_KIND) == LIGHT_KIND_DISTANT ? "distant" : "point");
        key("color");
        vector(bc.GetVector(LIGHT_COLOR));
        key("intensity");
        write_float(w_, bc.GetFloat(LIGHT_INTENSITY));
        key("shadow");
        w_.Bool(bc.GetBool(LIGHT_SHADOW));
        w_.EndObject();
    } else if (type == Ocamera) {
        key("camera");
        w_.StartObject();
        key("focal");
        write_float(w_, bc.GetFloat(CAMERA_FOCUS));
        key("aperture");
        write_float(w_, bc.GetFloat(CAMERA_APERTURE));
        w_.EndObject();
    }
    tracks(op, p.child("tracks"));
    // This is the animation of the whole transform, kept apart from the parameter tracks. As with
    // tracks, the first key's interpolation is the shared one and the other keys state theirs only
    // where it differs.
    if (const TransformAnimation* a = NodeAccess::animation(op)) {
        key("anim");
        w_.StartObject();
        const Int32 interp = a->keys.empty() ? CINTERPOLATION_LINEAR : a->keys[0].interpolation;
        key("interp");
        w_.String(interp == CINTERPOLATION_STEP ? "step" : "linear");
        key("keys");
        w_.StartArray();
        const Path anim = p.child("anim"), keys = anim.child("keys");
        for (const TransformAnimation::Key& k : a->keys) {
            rapidjson::StringBuffer b;
            Compact c(b);
            c.StartObject();
            // The key's index for the path comes from its address relative to the start of the
            // vector, since the loop carries no counter.
            write_time_members(c, k.time, fps_, keys.at(static_cast<size_t>(&k - a->keys.data())));
            c.Key("pos");
            write_vector(c, k.psr.pos);
            c.Key("rot");
            write_vector(c, k.psr.rot);
            c.Key("scale");
            write_vector(c, k.psr.scale);
            if (k.interpolation != interp) {
                c.Key("interp");
                c.String(k.interpolation == CINTERPOLATION_STEP ? "step" : "linear");
            }
            c.EndObject();
            w_.RawValue(b.GetString(), b.GetSize(), rapidjson::kObjectType);
        }
        w_.EndArray();
        w_.EndObject();
    }
    if (type == Opolygon) {
        auto* poly = static_cast<PolygonObject*>(op);
        // Points and polygons are written even when they are empty, unlike the optional parts of
        // the object.
        key("points");
        raw_array([&](Compact& c) {
            for (Int32 i = 0; i < poly->GetPointCount(); ++i) write_vector(c, poly->GetPointR()[i]);
        });
        key("polygons");
        raw_array([&](Compact& c) {
            for (Int32 i = 0; i < poly->GetPolygonCount(); ++i) {
                const CPolygon& q = poly->GetPolygonR()[i];
                c.StartArray();
                c.Int(q.a);
                c.Int(q.b);
                c.Int(q.c);
                // A triangle is held with its last corner repeated, so equal `c` and `d` give
                // three numbers, such as [0, 1, 2] for 0, 1, 2, 2, and a quad gives four.
                if (q.d != q.c) c.Int(q.d);
                c.EndArray();
            }
        });
    }
    if (type == Oparticle) {
        const auto& sets = static_cast<ParticleObject*>(op)->GetParticleSets();
        if (!sets.empty()) {
            key("particles");
            w_.StartArray();
            for (const ParticleSet& s : sets) {
                w_.StartObject();
                key("frame");
                // The frame is checked as the time frame/fps, the same limits a key's time meets.
                // The key is already in the buffer at this point, which does no harm because a
                // refusal discards the whole text.
                check_time(s.frame, fps_, fps_, p.child("particles").at(static_cast<size_t>(&s - sets.data())));
                // A whole frame is written as an integer, 12 and not 12.0; a fraction such as 12.5
                // stays a real.
                if (std::isfinite(s.frame) && s.frame == std::trunc(s.frame)) write_whole(w_, s.frame);
                else write_float(w_, s.frame);
                key("pos");
                raw_array([&](Compact& c) {
                    for (const Vector& v : s.pos) write_vector(c, v);
                });
                // Velocity, age and flags are optional for a particle set and are left out when
                // empty; the positions are always there.
                if (!s.vel.empty()) {
                    key("vel");
                    raw_array([&](Compact& c) {
                        for (const Vector& v : s.vel) write_vector(c, v);
                    });
                }
                if (!s.age.empty()) {
                    key("age");
                    raw_array([&](Compact& c) {
                        for (Float a : s.age) write_float(c, a);
                    });
                }
                if (!s.flags.empty()) {
                    key("flags");
                    raw_array([&](Compact& c) {
                        for (Int32 f : s.flags) c.Int(f);
                    });
                }
                w_.EndObject();
            }
            w_.EndArray();
        }
    }
    node_data(op, p);
    bool any_tag = false;
    // Tparticle tags are not written as tags, so an object that has no others must not get a
    // "tags" key either.
    for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext()) any_tag = any_tag || t->GetType() != Tparticle;
    if (any_tag) {
        key("tags");
        w_.StartArray();
        size_t i = 0;
        for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext())
            if (t->GetType() != Tparticle) tag(t, p.child("tags").at(i++));
        w_.EndArray();
    }
    if (op->GetDown()) {
        key("children");
        w_.StartArray();
        size_t i = 0;
        // Each level of the hierarchy is one level of recursion. Siblings are walked in order,
        // which the numbering by next_uip_ relies on.
        for (BaseObject* c = op->GetDown(); c; c = c->GetNext()) object(c, p.child("children").at(i++), in_cache);
        w_.EndArray();
    }
    // The caches come after the children and are written as objects in the same form. Links
    // elsewhere cannot lead into them, as node_path() refuses such targets.
    if (op->GetCache()) {
        key("cache");
        object(op->GetCache(), p.child("cache"), true);
    }
    if (op->GetDeformCache()) {
        key("deform_cache");
        object(op->GetDeformCache(), p.child("deform_cache"), true);
    }
    w_.EndObject();
}

// The times go through time() and so are checked as they are written; a refusal names "time",
// "min", "max" or the place in "preview".
void SceneWriter::document() {
    const Path root;
    const Path p = root.child("document");
    key("document");
    w_.StartObject();
    key("fps");
    w_.Int(doc_->GetFps());
    // Left out for document_text, whose result does not depend on where the current time stands.
    if (moment_) {
        key("time");
        time(doc_->GetTime(), p.child("time"));
    }
    key("min");
    time(doc_->GetMinTime(), p.child("min"));
    key("max");
    time(doc_->GetMaxTime(), p.child("max"));
    key("preview");
    w_.StartArray();
    time(doc_->GetLoopMinTime(), p.child("preview").at(0));
    time(doc_->GetLoopMaxTime(), p.child("preview").at(1));
    w_.EndArray();
    // The active object and camera are stored as paths, so one that has no path in a scene file
    // refuses the save.
    if (BaseObject* op = doc_->GetActiveObject()) {
        key("active_object");
        const std::string s = node_path(op, p.child("active_object"));
        w_.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
    }
    if (BaseObject* op = doc_->GetSceneCamera()) {
        key("active_camera");
        const std::string s = node_path(op, p.child("active_camera"));
        w_.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
    }
    if (!folder_.empty()) {
        key("path");
        w_.String(folder_.c_str(), static_cast<rapidjson::SizeType>(folder_.size()));
    }
    const BaseContainer& bc = *doc_->GetDataInstance();
    // "params" appears only if the document's container holds something besides the time entries
    // written above.
    bool other = false;
    for (Int32 i = 0; i < bc.GetEntryCount(); ++i) other = other || !layer_entry(Dbase, bc.GetIndexId(i));
    if (other) {
        key("params");
        container(bc, p.child("params"), nullptr, layer_entry, Dbase);
    }
    w_.EndObject();
}

void SceneWriter::render_data(const Path& p) {
    key("render_data");
    w_.StartArray();
    // Resolved once and compared by address in the loop. When no render data is active the result
    // is null, which equals none of the entries, and no "active" is written.
    const BaseList2D* active = NodeAccess::active_render_data(doc_).GetLink(doc_);
    size_t i = 0;
    for (RenderData* rd = doc_->GetFirstRenderData(); rd; rd = rd->GetNext(), ++i) {
        const Path q = p.at(i);
        w_.StartObject();
        if (rd->GetName().Content()) {
            key("name");
            w_.String(rd->GetName().Utf8().c_str(), static_cast<rapidjson::SizeType>(rd->GetName().Utf8().size()));
        }
        if (rd == active) {
            key("active");
            w_.Bool(true);
        }
        if (rd->GetDataInstance()->GetEntryCount()) {
            key("params");
            // Rbase is passed for the sake of container(), which treats the resolution and the
            // frame rate as floats for this type.
            container(*rd->GetDataInstance(), q.child("params"), nullptr, nullptr, Rbase);
        }
        const RendererSettings& s = rd->GetRendererSettings();
        // Each of these settings may be unset, and the tests ask for that and not for the value:
        // an alpha of false or a far of 0 is still written. An unset one is left out, so that it
        // is not turned into a set one.
        if (s.background || s.threads || s.linear_workflow || s.far || s.alpha) {
            key("nbx");
            w_.StartObject();
            if (s.background) {
                key("background");
                vector(*s.background);
            }
            if (s.threads) {
                key("threads");
                w_.Int(*s.threads);
            }
            if (s.linear_workflow) {
                key("linear_workflow");
                w_.Bool(*s.linear_workflow);
            }
            if (s.far) {
                key("far");
                write_float(w_, *s.far);
            }
            if (s.alpha) {
                key("alpha");
                w_.Bool(*s.alpha);
            }
            w_.EndObject();
        }
        if (rd->GetFirstVideoPost()) {
            key("video_posts");
            w_.StartArray();
            size_t k = 0;
            const Path posts = q.child("video_posts");
            // `k` counts along with the list so that a message names the right video post. A post
            // has parameters, tracks and plug-in data in the same form as a tag.
            for (BaseVideoPost* vp = rd->GetFirstVideoPost(); vp; vp = vp->GetNext(), ++k) {
                const Path vq = posts.at(k);
                w_.StartObject();
                key("type");
                w_.Int(vp->GetType());
                if (vp->GetName().Content()) {
                    key("name");
                    w_.String(vp->GetName().Utf8().c_str(), static_cast<rapidjson::SizeType>(vp->GetName().Utf8().size()));
                }
                if (vp->GetDataInstance()->GetEntryCount()) {
                    key("params");
                    container(*vp->GetDataInstance(), vq.child("params"), NodeAccess::registration(vp), nullptr, vp->GetType());
                }
                tracks(vp, vq.child("tracks"));
                node_data(vp, vq);
                w_.EndObject();
            }
            w_.EndArray();
        }
        w_.EndObject();
    }
    w_.EndArray();
}

// The form scene_load.cpp reads: materials in order, channels by number.
void SceneWriter::materials(const Path& p) {
    key("materials");
    w_.StartArray();
    size_t i = 0;
    // Shared by materials and shaders; writes nothing for an empty name, so it may stand anywhere
    // in an open object.
    auto name = [this](const BaseList2D* n) {
        if (!n->GetName().Content()) return;
        key("name");
        w_.String(n->GetName().Utf8().c_str(), static_cast<rapidjson::SizeType>(n->GetName().Utf8().size()));
    };
    for (BaseMaterial* mat = doc_->GetFirstMaterial(); mat; mat = mat->GetNext(), ++i) {
        const Path q = p.at(i);
        w_.StartObject();
        name(mat);
        if (mat->GetDataInstance()->GetEntryCount()) {
            key("params");
            container(*mat->GetDataInstance(), q.child("params"), nullptr, nullptr, Mmaterial);
        }
        if (!mat->GetChannels().empty()) {
            key("channels");
            w_.StartObject();
            // A channel without a shader is still written, as an empty object, so its presence is
            // not lost.
            for (const auto& [id, ch] : mat->GetChannels()) {
                const std::string k = std::to_string(id);
                w_.Key(k.c_str());
                w_.StartObject();
                if (const BaseShader* sh = ch->GetShader()) {
                    key("shader");
                    w_.StartObject();
                    name(sh);
                    key("kind");
                    // The kind is stored as a word and not as the enumeration's value. A kind
                    // added to the enumeration needs a case here, since without one "kind" would
                    // be left without a value.
                    switch (sh->GetShaderKind()) {
                        case ShaderKind::Constant: w_.String("constant"); break;
                        case ShaderKind::LinearRamp: w_.String("linear_ramp"); break;
                        case ShaderKind::HashNoise: w_.String("hash_noise"); break;
                    }
                    if (sh->GetDataInstance()->GetEntryCount()) {
                        key("params");
                        container(*sh->GetDataInstance(), q.child("channels").child(k.c_str(), k.size()).child("params"),
                                  nullptr, nullptr, Xbase);
                    }
                    w_.EndObject();
                }
                w_.EndObject();
            }
            w_.EndObject();
        }
        w_.EndObject();
    }
    w_.EndArray();
}

std::string SceneWriter::write() {
    const Path root;
    w_.StartObject();
    // Format and version open the file, ahead of anything whose form could depend on them.
    key("format");
    w_.String(scene::kFormat);
    key("version");
    w_.Int(scene::kVersion);
    document();
    // Preferences, render data and materials appear only when there are some, while "objects" is
    // always written, as an empty array for an empty document.
    if (doc_->GetScenePreferences()->GetEntryCount()) {
        key("world_prefs");
        container(*doc_->GetScenePreferences(), root.child("world_prefs"), nullptr, nullptr, 0);
    }
    if (doc_->GetFirstRenderData()) render_data(root.child("render_data"));
    if (doc_->GetFirstMaterial()) materials(root.child("materials"));
    key("objects");
    w_.StartArray();
    size_t i = 0;
    // Top-level objects start outside any cache. The counter for their unique numbers runs on from
    // one tree to the next.
    for (BaseObject* op = doc_->GetFirstObject(); op; op = op->GetNext()) object(op, root.child("objects").at(i++), false);
    w_.EndArray();
    particle_groups();
    w_.EndObject();
    return std::string(buf_.GetString(), buf_.GetSize()) + "\n";
}


// Writes the nodes first and the wires after them, since a wire names its two ends by node name
// and port id. The names are therefore written even when empty, and two nodes of the same name
// could not be told apart by a wire.
void SceneWriter::xpresso(GvNodeMaster* master, const Path& p) {
    key("xpresso");
    w_.StartObject();
    key("nodes");
    w_.StartArray();
    size_t i = 0;
    for (const auto& n : master->Nodes()) {
        w_.StartObject();
        key("name");
        const std::string name = n->GetName().Utf8();
        w_.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
        key("type");
        const Int32 type = n->GetOperatorID();
        if (type == ID_GV_CONSTANT) w_.String("constant");
        else if (type == ID_GV_PARTICLE_PASS) w_.String("particle_pass");
        else if (type == ID_GV_RESULT) w_.String("result");
        else if (type == ID_GV_OBJECT) w_.String("object");
        else w_.Int(type);
        const BaseContainer& bc = *n->GetDataInstance();
        if (type == ID_GV_CONSTANT) {
            // A constant's value is entry 1 of its container and is stored under "value" in place
            // of a parameter list. No hint is given, so an integer constant stays a plain integer.
            if (const GeData* v = bc.GetDataPointer(1)) {
                key("value");
                value(*v, DA_NIL, p.child("nodes").at(i).child("value"));
            }
        } else if (type != ID_GV_RESULT && bc.GetEntryCount()) {
            key("params");
            // The registered operator supplies the parameter types; for an operator that is not
            // found container() gets null and writes its integers plain.
            container(bc, p.child("nodes").at(i).child("params"), NodeRegistry::find(type), nullptr, type);
        }
        // The input ports of an object node are listed by id in their order, including those
        // without a wire, which the wires alone would not show.
        if (type == ID_GV_OBJECT) {
            key("ports");
            w_.StartArray();
            for (Int32 k = 0; k < n->GetInPortCount(); ++k) w_.Int(n->GetInPort(k)->GetMainID());
            w_.EndArray();
        }
        w_.EndObject();
        ++i;
    }
    w_.EndArray();
    key("wires");
    w_.StartArray();
    for (const auto& n : master->Nodes())
        for (Int32 k = 0; k < n->GetInPortCount(); ++k) {
            const GvPort* in = n->GetInPort(k);
            // Wires are found from their receiving end. An input port has at most one source, so
            // walking over the input ports meets each wire once, even where one output feeds
            // several inputs.
            const GvPort* from = in->Source();
            if (!from) continue;
            w_.StartObject();
            auto end = [&](const char* which, const GvPort* port) {
                key(which);
                const std::string name = port->GetNode()->GetName().Utf8();
                w_.StartArray();
                w_.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
                w_.Int(port->GetMainID());
                w_.EndArray();
            };
            end("from", from);
            end("to", in);
            w_.EndObject();
        }
    w_.EndArray();
    w_.EndObject();
}

// Writes the particles group by group as six parallel arrays: the n-th entry of each belongs to
// the same particle, so all six must run over `ids` in the same order. Without the particle
// system's hook there is no key.
void SceneWriter::particle_groups() {
    BaseSceneHook* hook = doc_->FindSceneHook(ID_TP_MASTERSYSTEM);
    if (!hook) return;
    auto* ps = static_cast<TP_MasterSystem*>(hook);
    key("particle_groups");
    w_.StartArray();
    for (const std::vector<Int32>& ids : ps->Groups()) {
        // The ids are positions in Particles(); none is checked here, so each must lie within it.
        // The lambda returns a copy of the record, and nothing in the particle system is changed.
        auto record = [&](Int32 id) { return ps->Particles()[static_cast<size_t>(id)]; };
        w_.StartObject();
        key("pos");
        raw_array([&](Compact& c) { for (Int32 id : ids) write_vector(c, record(id).pos); });
        key("vel");
        raw_array([&](Compact& c) { for (Int32 id : ids) write_vector(c, record(id).vel); });
        key("age");
        raw_array([&](Compact& c) { for (Int32 id : ids) write_float(c, record(id).age); });
        key("mass");
        raw_array([&](Compact& c) { for (Int32 id : ids) write_float(c, record(id).mass); });
        key("size");
        raw_array([&](Compact& c) { for (Int32 id : ids) write_float(c, record(id).size); });
        key("alive");
        raw_array([&](Compact& c) { for (Int32 id : ids) c.Bool(record(id).alive); });
        w_.EndObject();
    }
    w_.EndArray();
}

// Tells every node of the document about its save to `file`.
void tell_save(BaseDocument* doc, Int32 type, const Filename& file) {
    // Lives only for the duration of this call, so a node that needs something from it later has
    // to copy it while handling the message.
    DocumentInfoData info;
    info.type = type;
    info.doc = doc;
    info.filename = file;
    for_each_node(doc, [&](BaseList2D* n) { n->Message(MSG_DOCUMENTINFO, &info); });
}

// The scene's text, the nodes told first that it is about to be saved.
Bool scene_text(BaseDocument* doc, const Filename& file, std::string* json, SceneError* error, SaveAs as) {
    // Comes before the writer is made, so whatever a node changes in answer to the message is part
    // of the text.
    tell_save(doc, MSG_DOCUMENTINFO_TYPE_SAVE_BEFORE, file);
    try {
        // The document's folder is stored only for a copy written to a named file. In the other
        // cases it is left empty; a document saved as itself takes its folder from the place of
        // the file.
        SceneWriter writer(doc, as == SaveAs::Copy && file.Content()
                                    ? scene::folder_to_store(doc->GetDocumentPath(), scene::folder_of(file))
                                    : std::string());
        *json = writer.write();
        // The finished text goes through the scene reader before anyone stores it. An empty answer
        // means it was accepted. Otherwise `json` is emptied, so that a caller cannot store text
        // that would not open.
        const std::string refused = scene::refusal(*json);
        if (refused.empty()) return true;
        json->clear();
        if (error)
            error->text = (file.Content() ? file.GetString().Utf8() + ": " : std::string()) +
                          "the scene would not open again, so it is not saved: " + refused;
        return false;
    } catch (const SaveFailure& f) {
        if (error) error->text = (file.Content() ? file.GetString().Utf8() + ": " : std::string()) + f.text;
    } catch (const std::exception& e) {
        if (error) error->text = (file.Content() ? file.GetString().Utf8() + ": " : std::string()) + "/: " + e.what();
    }
    return false;
}

}  // namespace

// Makes the text without storing it; `json` must not be null, while `error` may be. Without a
// document it returns false and sets no error.
Bool save_scene(BaseDocument* doc, const Filename& file, std::string* json, SceneError* error, SaveAs as) {
    if (!doc) return false;
    const Bool saved = scene_text(doc, file, json, error, as);
    // Sent after a refusal too, so that every node told of a save about to happen also hears of
    // its end.
    tell_save(doc, MSG_DOCUMENTINFO_TYPE_SAVE_AFTER, file);
    return saved;
}

std::string document_text(BaseDocument* doc) {
    if (!doc) return std::string();
    try {
        // An empty folder and no current time, so neither shows in the text. The nodes are not
        // told of a save, and the text is not read back.
        return SceneWriter(doc, std::string(), false).write();
    } catch (const std::exception&) {
        return std::string();
    }
}

Bool save_scene_file(BaseDocument* doc, const Filename& file, WriteTarget target, SceneError* error, SaveAs as) {
    if (!doc) return false;
    std::string json;
    // `saved` carries the outcome through the steps below: each one runs only if those before it
    // succeeded, and the closing message is sent in every case.
    Bool saved = scene_text(doc, file, &json, error, as);
    // Written whole, so a failed write never leaves a half file in place of
    // a good one.
    std::string why;
    // The access of the file written, as its descriptor has it once the
    // writer gave it its mode: the document's from now on.
    BaseDocument::FileAccess written;
    // Called by write_file_whole with the descriptor of the file being written. The access is
    // taken from the descriptor and not from the path, so it belongs to this very file. If fstat
    // fails, `written` keeps its default state and the text is written all the same.
    const auto fill = [&json, &written](int fd) {
        struct stat st;
        if (::fstat(fd, &st) == 0)
            written = BaseDocument::FileAccess{true, UInt32(st.st_mode & 0777), UInt32(st.st_gid)};
        return files::write_all(fd, json.data(), json.size());
    };
    // A refused text stops at `saved`, so the file on disk is not touched. A failed write turns
    // the result to false, and the document then keeps its former path, name and access.
    if (saved && !write_file_whole(file.GetString().Utf8(), target, fill, &why)) {
        if (error) error->text = why;
        saved = false;
    }
    // The document is where it was saved, as opening the file would put it.
    if (saved && as == SaveAs::Document) {
        doc->SetDocumentPath(scene::folder_of(file));
        doc->SetDocumentName(file.GetFile());
        doc->SetDocumentFileAccess(written);
    }
    // Sent after the path and name have been set, so a node that asks the document for them while
    // handling the message gets the new ones.
    tell_save(doc, MSG_DOCUMENTINFO_TYPE_SAVE_AFTER, file);
    return saved;
}

}  // namespace nbx::host
