#pragma once
// What loading and saving scene files share: JSON paths for error texts and
// the grammar of node paths in links.
//
// Node paths: "/A/B" is object B under top-level object A; a name segment
// escapes '/', '@', '[', ']', '#' and '\' with '\'; "Name[k]" is the k-th
// (from 0) of several siblings of that name. A tag follows '@': by name
// ("/A@Fire source") or by type and index among the object's tags of that
// type ("/A@5673#0").

#include <string>
#include <vector>

#include "../internal.h"

namespace nbx::host::scene {

constexpr const char* kFormat = "nbxscene";
constexpr int kVersion = 1;
constexpr int kMaxDepth = 200;   // object and container nesting

// A position in the JSON text, rendered as a JSON pointer.
struct Path {
    const Path* parent = nullptr;
    const char* key = nullptr;
    size_t key_len = 0;
    long index = -1;

    Path child(const char* k) const { return Path{this, k, std::char_traits<char>::length(k), -1}; }
    Path child(const char* k, size_t n) const { return Path{this, k, n, -1}; }
    Path at(size_t i) const { return Path{this, nullptr, 0, static_cast<long>(i)}; }
    std::string str() const;
};

struct NodePath {
    struct Segment {
        std::string name;
        int index = 0;   // among siblings of that name
    };
    std::vector<Segment> objects;
    bool has_tag = false;
    bool tag_by_type = false;
    std::string tag_name;
    Int32 tag_type = 0;
    int tag_index = 0;
};

// Why a load would refuse the scene text `json` (the JSON path of the value
// at fault and what is wrong with it), read as opening it reads it, custom
// data by the plug-ins that own it; empty when it would open. No document
// is opened: its nodes are not told of a load.
std::string refusal(const std::string& json);

// False with a reason for text that is not a node path.
bool parse_node_path(const std::string& text, NodePath* out, std::string* why);
std::string escape_name(const std::string& name);

}  // namespace nbx::host::scene
