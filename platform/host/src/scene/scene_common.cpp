// JSON paths and node paths of scene files.

#include "scene_common.h"

#include <charconv>

namespace nbx::host::scene {

// Walks the parent links from leaf to root, then prints the collected steps in reverse. Links with
// neither a key nor an index of 0 or more are skipped, and a path with nothing left prints "/".
// Key "a/b" followed by index 2 gives "/a~1b/2".
std::string Path::str() const {
    std::vector<const Path*> chain;
    for (const Path* p = this; p; p = p->parent)
        if (p->key || p->index >= 0) chain.push_back(p);
    if (chain.empty()) return "/";
    std::string s;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        s += '/';
        if ((*it)->key) {
            for (size_t i = 0; i < (*it)->key_len; ++i) {
                const char c = (*it)->key[i];
                // The tilde is escaped as well as the slash, so a key that really contains "~1"
                // prints as "~01" and can't be mistaken for an escaped slash.
                if (c == '~') s += "~0";
                else if (c == '/') s += "~1";
                else s += c;
            }
        } else {
            s += std::to_string((*it)->index);
        }
    }
    return s;
}

// Puts a backslash before each character that the path parsers below treat as syntax, so "a/b#1"
// becomes "a\/b\#1" and reads back as one name. Bytes of multi-byte UTF-8 characters never equal
// these ASCII characters, so going byte by byte is enough.
std::string escape_name(const std::string& name) {
    std::string s;
    s.reserve(name.size());
    for (char c : name) {
        if (c == '/' || c == '@' || c == '[' || c == ']' || c == '#' || c == '\\') s += '\\';
        s += c;
    }
    return s;
}

namespace {

// Accepts a whole string of digits only: from_chars takes no leading space or plus sign, the end
// check refuses "12x", and the last test refuses negatives. After a failure *v may already have
// been overwritten.
bool parse_int(const std::string& s, int* v) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && *v >= 0;
}

}  // namespace

// Reads the object segments first, then an optional tag after '@'. On failure *why gets the reason
// and *out may hold the segments read so far. why is written without a null check, so callers must
// pass a string.
bool parse_node_path(const std::string& text, NodePath* out, std::string* why) {
    *out = NodePath{};
    if (text.empty() || text[0] != '/') {
        *why = "a node path starts with '/'";
        return false;
    }
    size_t i = 1;
    // Object segments.
    while (true) {
        NodePath::Segment seg;
        bool any = false;
        while (i < text.size() && text[i] != '/' && text[i] != '@' && text[i] != '[') {
            if (text[i] == ']' || text[i] == '#') {
                *why = std::string("unescaped '") + text[i] + "' in a name";
                return false;
            }
            // The character after a backslash is taken as it is, whatever it is, so a name can
            // contain delimiters.
            if (text[i] == '\\') {
                if (++i == text.size()) {
                    *why = "'\\' at the end of the path";
                    return false;
                }
            }
            seg.name += text[i++];
            any = true;
        }
        if (i < text.size() && text[i] == '[') {
            const size_t close = text.find(']', i);
            if (close == std::string::npos || !parse_int(text.substr(i + 1, close - i - 1), &seg.index)) {
                *why = "bad sibling index";
                return false;
            }
            i = close + 1;
            // An index counts as content even without a name. "/[0]" therefore addresses the first
            // unnamed object, while "/" and "/A/" fail as empty names.
            any = true;
            if (i < text.size() && text[i] != '/' && text[i] != '@') {
                *why = "text after a sibling index";
                return false;
            }
        }
        if (!any && seg.name.empty()) {
            *why = "empty name in the path";
            return false;
        }
        out->objects.push_back(std::move(seg));
        // Only the end, '/' or '@' can follow a finished segment here.
        if (i == text.size()) return true;
        if (text[i] == '@') break;
        ++i;   // '/'
    }
    // The tag.
    out->has_tag = true;
    ++i;
    std::string part;
    bool hash = false;
    std::string left;
    // The first unescaped '#' splits the text into type and index; without one the text is a tag
    // name. An escaped '#' goes into the name and doesn't split.
    while (i < text.size()) {
        char c = text[i++];
        if (c == '\\') {
            if (i == text.size()) {
                *why = "'\\' at the end of the path";
                return false;
            }
            part += text[i++];
        } else if (c == '#' && !hash) {
            hash = true;
            left = part;
            part.clear();
        } else if (c == '/' || c == '@' || c == '#' || c == '[' || c == ']') {
            *why = std::string("unescaped '") + c + "' in a tag name";
            return false;
        } else {
            part += c;
        }
    }
    if (hash) {
        int type = 0;
        if (!parse_int(left, &type) || !parse_int(part, &out->tag_index)) {
            *why = "a tag by type is written TYPE#INDEX";
            return false;
        }
        out->tag_by_type = true;
        out->tag_type = type;
    } else {
        if (part.empty()) {
            *why = "empty tag name";
            return false;
        }
        out->tag_name = part;
    }
    return true;
}

}  // namespace nbx::host::scene

namespace nbx::host {

namespace {

// "material:NAME", "material:NAME[k]" (the k-th material of that name),
// either followed by "#CHANNEL" for the shader of that channel.
constexpr const char* kMaterialPrefix = "material:";

BaseList2D* find_material_node(BaseDocument* doc, const std::string& text, std::string* why) {
    // why is optional here, so every failure goes through this helper, which checks it.
    auto failed = [why](const std::string& reason) -> BaseList2D* {
        if (why) *why = reason;
        return nullptr;
    };
    std::string name;
    size_t i = 0;
    while (i < text.size() && text[i] != '[' && text[i] != '#') {
        if (text[i] == '\\' && ++i == text.size()) return failed("'\\' at the end of the path");
        name += text[i++];
    }
    int index = 0, channel = -1;
    // Reads a number that starts after the opening character at i and moves i past it. With no
    // closing character the number must run to the end of the text. The check of text[i] against
    // open also rejects stray text after an index, as in "A[1]x".
    auto number = [&](char open, char close, int* v) {
        const size_t end = close ? text.find(close, i) : text.size();
        if (end == std::string::npos) return false;
        const auto r = std::from_chars(text.data() + i + 1, text.data() + end, *v);
        if (r.ec != std::errc() || r.ptr != text.data() + end || *v < 0 || text[i] != open) return false;
        i = close ? end + 1 : end;
        return true;
    };
    if (i < text.size() && text[i] == '[' && !number('[', ']', &index)) return failed("bad material index");
    if (i < text.size() && !number('#', 0, &channel)) return failed("a material's shader is written #CHANNEL");
    BaseMaterial* mat = nullptr;
    // The index is lowered only on a name match, because && skips the decrement otherwise. "A[1]"
    // passes the first "A" and stops at the second; a plain "A" takes the first.
    for (BaseMaterial* m = doc ? doc->GetFirstMaterial() : nullptr; m; m = m->GetNext())
        if (m->GetName().Utf8() == name && index-- == 0) {
            mat = m;
            break;
        }
    if (!mat) return failed("no material \"" + name + "\"");
    if (channel < 0) return mat;
    const BaseChannel* ch = mat->GetChannel(channel);
    if (!ch || !ch->GetShader()) return failed("the material has no shader in channel " + std::to_string(channel));
    return ch->GetShader();
}

std::string material_node_path(const BaseList2D* n) {
    const BaseMaterial* mat = nullptr;
    int channel = -1;
    if (NodeAccess::role(n) == NodeAccess::Role::Materials) {
        mat = static_cast<const BaseMaterial*>(n);
    } else {
        mat = static_cast<const BaseMaterial*>(NodeAccess::owner(n));
        // A shader is identified by the channel that holds it, found by comparing pointers. If no
        // channel of the material holds it directly, there is no path and the result is empty.
        for (const auto& [id, ch] : mat->GetChannels())
            if (ch->GetShader() == n) channel = id;
        if (channel < 0) return std::string();
    }
    if (NodeAccess::role(mat) != NodeAccess::Role::Materials) return std::string();
    const std::string name = mat->GetName().Utf8();
    // Counts the earlier materials of the same name, which is the number find_material_node counts
    // down from the front. The third "Metal" becomes "material:Metal[2]"; the first needs no
    // index.
    int k = 0;
    for (const BaseMaterial* m = mat->GetPred(); m; m = m->GetPred())
        if (m->GetName().Utf8() == name) ++k;
    std::string s = kMaterialPrefix + scene::escape_name(name);
    if (k > 0) s += '[' + std::to_string(k) + ']';
    if (channel >= 0) s += '#' + std::to_string(channel);
    return s;
}

}  // namespace

// Object paths start with '/', so the material prefix can't clash with them. Returns null on
// failure, with the reason in why if the caller passed one.
BaseList2D* find_node(BaseDocument* doc, const std::string& path, std::string* why) {
    if (path.compare(0, std::char_traits<char>::length(kMaterialPrefix), kMaterialPrefix) == 0)
        return find_material_node(doc, path.substr(std::char_traits<char>::length(kMaterialPrefix)), why);
    scene::NodePath np;
    std::string reason;
    if (!scene::parse_node_path(path, &np, &reason)) {
        if (why) *why = reason;
        return nullptr;
    }
    BaseObject* op = nullptr;
    BaseObject* level = doc ? doc->GetFirstObject() : nullptr;
    // Each segment searches one level of siblings, then the search goes down to the children of
    // the match. If that object has no children, level is null and a further segment fails.
    for (const auto& seg : np.objects) {
        int k = seg.index;
        op = nullptr;
        for (BaseObject* o = level; o; o = o->GetNext())
            if (o->GetName().Utf8() == seg.name && k-- == 0) {
                op = o;
                break;
            }
        if (!op) {
            if (why) *why = "no object \"" + seg.name + "\" there";
            return nullptr;
        }
        level = op->GetDown();
    }
    // A successful parse yields at least one segment, so op is a found object from here on.
    if (!np.has_tag) return op;
    int k = np.tag_index;
    // A tag given by name matches the first one of that name, while TYPE#INDEX can reach any of
    // several tags of the same type.
    for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext())
        if (np.tag_by_type ? (t->GetType() == np.tag_type && k-- == 0) : t->GetName().Utf8() == np.tag_name) return t;
    if (why) *why = "no such tag";
    return nullptr;
}

// Builds a path that find_node can resolve. Tags are written by type and position, since a tag
// name has no index to tell duplicates apart. The path holds names and positions, so renaming or
// reordering nodes can make it stale.
std::string node_path(const BaseList2D* n) {
    if (!n) return std::string();
    const BaseObject* op = nullptr;
    std::string tag;
    const auto role = NodeAccess::role(n);
    if (role == NodeAccess::Role::Materials || role == NodeAccess::Role::Shaders) return material_node_path(n);
    if (role == NodeAccess::Role::Tags) {
        auto* t = static_cast<const BaseTag*>(n);
        op = t->GetObject();
        int k = 0;
        for (const BaseTag* o = op->GetFirstTag(); o != t; o = o->GetNext())
            if (o->GetType() == t->GetType()) ++k;
        tag = '@' + std::to_string(t->GetType()) + '#' + std::to_string(k);
    } else if (role == NodeAccess::Role::Objects || role == NodeAccess::Role::Children) {
        op = static_cast<const BaseObject*>(n);
    }
    std::vector<const BaseObject*> chain;
    for (const BaseObject* o = op; o; o = o->GetUp()) chain.push_back(o);
    // The topmost ancestor must be in the Objects role. Otherwise, and for nodes that are neither
    // objects nor tags, the path is empty.
    if (chain.empty() || NodeAccess::role(chain.back()) != NodeAccess::Role::Objects) return std::string();
    std::string s;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const std::string name = (*it)->GetName().Utf8();
        int k = 0;
        for (const BaseObject* q = (*it)->GetPred(); q; q = q->GetPred())
            if (q->GetName().Utf8() == name) ++k;
        s += '/' + scene::escape_name(name);
        // An unnamed object gets its index even when it is 0, because parse_node_path refuses a
        // segment with neither name nor index. The second "Cube" under "Rig" gives "/Rig/Cube[1]".
        if (k > 0 || name.empty()) s += '[' + std::to_string(k) + ']';
    }
    return s + tag;
}

}  // namespace nbx::host
