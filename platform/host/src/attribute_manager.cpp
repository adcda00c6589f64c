// The attribute manager and the preference pages.

#include "nbxsdk/attribute_manager.h"

#include <map>
#include <memory>
#include <mutex>

#include "internal.h"

namespace nbx::host {

namespace {

// Presents a node's parameters as rows, lets a caller change a value or press a button, and keeps
// the nodes behind open preference pages. The selected node is asked for its description again on
// every read or edit, so rows follow its current state. An edit first looks its row up and refuses
// hidden or disabled parameters, and then it messages the node and raises an event. Preference
// pages sit in a map guarded by a mutex, from their first opening until all of them are closed
// together.
bool has_no_value(Int32 dtype) { return dtype == DTYPE_BUTTON || dtype == DTYPE_GROUP; }

}  // namespace

bool AttributeManager::select(BaseList2D* node, Int32 flags, std::string* why) {
    node_ = node;
    flags_ = flags;
    return load(why);
}

// Starts from an empty description each time, so nothing of an earlier node or state remains. It
// fails without a selection, when the node refuses, or when neither the node nor the registry
// supplies a description.
bool AttributeManager::load(std::string* why) {
    desc_ = Description();
    if (!node_) {
        if (why) *why = "nothing is selected";
        return false;
    }
    // The node gets a local copy of the flags. DESCFLAGS_DESC_LOADED is read from it afterwards,
    // while flags_ stays as selected for the next load.
    Int32 flags = flags_;
    Bool ok = true;
    if (NodeData* d = node_->GetNodeData())
        ok = call_plugin(plugin_call(d, "GetDDescription", node_->GetType()),
                         [&] { return d->GetDDescription(node_, &desc_, flags); });
    if (!ok) {
        if (why) *why = "the node refused its description";
        return false;
    }
    // A node that leaves its description to the host gets the registered one.
    if (!(flags & DESCFLAGS_DESC_LOADED) && desc_.GetParameters().empty() && !desc_.LoadDescription(node_->GetType())) {
        if (why) *why = "type " + std::to_string(node_->GetType()) + " has no description";
        return false;
    }
    return true;
}

// The value is read before the enabling question because GetDEnabling receives it. Buttons and
// groups skip the read.
AttributeManager::Row AttributeManager::make_row(const Description::Parameter& p) {
    Row r;
    r.id = p.id[0].id;
    r.dtype = p.id[0].dtype;
    r.name = p.settings.GetString(DESC_NAME).Utf8();
    r.group = p.group.GetDepth() > 0 ? p.group[0].id : 0;
    r.hidden = p.settings.GetBool(DESC_HIDE, false);
    if (!has_no_value(r.dtype)) r.has_value = node_->GetParameter(DescID(DescLevel(r.id)), r.value, 0);
    if (NodeData* d = node_->GetNodeData()) {
        const DescID id(DescLevel(r.id, r.dtype, 0));
        r.enabled = call_plugin(plugin_call(d, "GetDEnabling", node_->GetType()),
                                [&] { return d->GetDEnabling(node_, id, r.value, 0, &p.settings); });
    }
    return r;
}

// Gives an empty list when the description cannot be loaded. Parameters with a deeper id are left
// out, since a row is identified by a single number.
std::vector<AttributeManager::Row> AttributeManager::rows() {
    std::vector<Row> out;
    if (!load(nullptr)) return out;
    // Reading a value may let the node write others (information texts).
    for (const Description::Parameter& p : desc_.GetParameters())
        if (p.id.GetDepth() == 1) out.push_back(make_row(p));
    return out;
}

bool AttributeManager::row(Int32 id, Row* out) {
    if (!load(nullptr)) return false;
    for (const Description::Parameter& p : desc_.GetParameters()) {
        if (p.id.GetDepth() == 1 && p.id[0].id == id) {
            *out = make_row(p);
            return true;
        }
    }
    return false;
}

// Every check comes before the node is touched, so a refused edit leaves it unchanged. Nothing is
// converted: a value must have exactly the row's data type.
bool AttributeManager::set(Int32 id, const GeData& value, std::string* why) {
    Row r;
    if (!row(id, &r)) {
        if (why) *why = "no parameter " + std::to_string(id);
        return false;
    }
    if (has_no_value(r.dtype) || r.hidden || !r.enabled) {
        if (why)
            *why = "parameter " + std::to_string(id) + " is " +
                   (has_no_value(r.dtype) ? "not a value" : r.hidden ? "hidden" : "disabled");
        return false;
    }
    if (value.GetType() != r.dtype) {
        if (why) *why = "parameter " + std::to_string(id) + " takes another type of value";
        return false;
    }
    const DescID did(DescLevel(id, r.dtype, 0));
    if (!node_->SetParameter(did, value, 0)) {
        if (why) *why = "the node refused the value of parameter " + std::to_string(id);
        return false;
    }
    // The value is stored and the node marked dirty before the message goes out, so a node that
    // reacts to it already sees the new value.
    node_->SetDirty(DIRTYFLAGS_DATA);
    DescriptionCheckUpdate update;
    update.descid = &did;
    update.doc = node_->GetDocument();
    node_->Message(MSG_DESCRIPTION_CHECKUPDATE, &update);
    EventAdd();
    return true;
}

bool AttributeManager::press(Int32 id, std::string* why) {
    Row r;
    if (!row(id, &r) || r.dtype != DTYPE_BUTTON) {
        if (why) *why = "no button " + std::to_string(id);
        return false;
    }
    if (r.hidden || !r.enabled) {
        if (why) *why = "button " + std::to_string(id) + " is " + (r.hidden ? "hidden" : "disabled");
        return false;
    }
    DescriptionCommand command;
    command.id = DescID(DescLevel(id, DTYPE_BUTTON, 0));
    node_->Message(MSG_DESCRIPTION_COMMAND, &command);
    EventAdd();
    return true;
}

// ---- preference pages -------------------------------------------------------------------

// A page's node: the layer's own kind of named node with parameters.
class PreferencePage : public BaseList2D {
public:
    explicit PreferencePage(Int32 type) : BaseList2D(type) {}
};

namespace {

struct Pages {
    std::mutex mutex;
    std::map<Int32, PreferencePage*> open;
};

Pages& pages() {
    static Pages p;
    return p;
}

}  // namespace

// Opening the same page again returns the node already in the map, so callers share it and must
// not destroy it.
BaseList2D* open_prefs_page(Int32 id, std::string* why) {
    {
        std::lock_guard<std::mutex> lock(pages().mutex);
        auto it = pages().open.find(id);
        if (it != pages().open.end()) return it->second;
    }
    const NodeType* type = NodeRegistry::find(id);
    if (!type || type->kind != NodeKind::Preferences) {
        if (why) *why = "no preference page " + std::to_string(id);
        return nullptr;
    }
    PreferencePage* page = NodeAccess::new_registered<PreferencePage>(
        id, NodeKind::Preferences, [id] { return new PreferencePage(id); });
    if (!page) {
        if (why) *why = "preference page " + std::to_string(id) + " did not initialise";
        return nullptr;
    }
    page->SetName(String(type->name));
    std::lock_guard<std::mutex> lock(pages().mutex);
    pages().open[id] = page;
    return page;
}

// The map is emptied under the lock but the pages are destroyed after it is released. A page that
// calls open_prefs_page while it is torn down would otherwise block on the mutex.
void close_prefs_pages() {
    std::map<Int32, PreferencePage*> open;
    {
        std::lock_guard<std::mutex> lock(pages().mutex);
        open.swap(pages().open);
    }
    for (auto& [id, page] : open) NodeAccess::destroy(page);
}

}  // namespace nbx::host
