// The attribute manager and the preference pages.

#include "nbxsdk/ui/attribute_manager.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "../internal.h"

namespace nbx::host {

namespace {

// Buttons and groups carry no value: make_row() reads none for them and set() refuses them.
bool has_no_value(Int32 dtype) { return dtype == DTYPE_BUTTON || dtype == DTYPE_GROUP; }

// Why `value` is none a user can give the parameter of row `r` in a
// document at `fps` frames per second (0: outside documents); empty when
// it is one.
std::string value_fault(const AttributeManager::Row& r, const GeData& value, Int32 fps) {
    // The value must already be of the row's type, which set() checks first. Types without a case
    // here are accepted as they are.
    switch (r.dtype) {
        case DA_REAL:
            // The range limits in set() would not stop a NaN: it compares false with both the
            // minimum and the maximum, so it has to be refused here.
            if (!std::isfinite(value.GetFloat())) return "takes a finite number, not " + number_text(value.GetFloat());
            break;
        case DA_VECTOR: {
            const Vector v = value.GetVector();
            if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
                return "takes a vector of finite numbers, not [" + number_text(v.x) + ", " + number_text(v.y) + ", " +
                       number_text(v.z) + "]";
            break;
        }
        case DA_TIME: {
            const BaseTime t = value.GetTime();
            const std::string why = time_fault(t.GetNumerator(), t.GetDenominator(), fps);
            if (!why.empty())
                return "takes no time " + number_text(t.GetNumerator()) + "/" + number_text(t.GetDenominator()) +
                       ": " + why;
            break;
        }
        case DA_LONG:
            // The choices are those make_row() collected from the parameter's DESC_CYCLE
            // container.
            if (!is_choice(r.choices, value.GetInt32()))
                return "takes one of " + choices_text(r.choices) + "; not " + std::to_string(value.GetInt32());
            break;
        default: break;
    }
    return std::string();
}

}  // namespace

bool AttributeManager::select(BaseList2D* node, Int32 flags, std::string* why) {
    // The open panel edits a parameter of the node selected until now, so it goes before the link
    // changes.
    if (panel_) panel_->Close();
    panel_.reset();
    node_.SetLink(node);
    // Remembers that a node was given, so that load() can tell a node deleted since from no
    // selection at all. Selecting null clears the selection and returns false with the latter
    // reason.
    chosen_ = node != nullptr;
    flags_ = flags;
    return load(why);
}

bool AttributeManager::load(std::string* why) {
    // The description is built anew on each load, so a query sees the parameters the node
    // describes now and nothing left from the last one.
    desc_ = Description();
    BaseList2D* node = node_.GetTarget();
    if (!node) {
        if (why) *why = chosen_ ? "the selected node no longer exists" : "nothing is selected";
        return false;
    }
    // The node is handed a copy. The DESCFLAGS_DESC_LOADED test below reads that copy, while
    // flags_ keeps what select() was given for the next load.
    Int32 flags = flags_;
    // Stays true for a node without NodeData, which then goes on to the registered description.
    Bool ok = true;
    if (NodeData* d = node->GetNodeData())
        ok = call_plugin(plugin_call(d, "GetDDescription", node->GetType()),
                         [&] { return d->GetDDescription(node, &desc_, flags); });
    if (!ok) {
        if (why) *why = "the node refused its description";
        return false;
    }
    // A node that leaves its description to the host gets the registered one.
    if (!(flags & DESCFLAGS_DESC_LOADED) && desc_.GetParameters().empty() && !desc_.LoadDescription(node->GetType())) {
        if (why) *why = "type " + std::to_string(node->GetType()) + " has no description";
        return false;
    }
    return true;
}

// Fills a row from the description and from the live node. Only the first level of the id is used,
// so callers pass parameters whose id is one level deep.
AttributeManager::Row AttributeManager::make_row(const Description::Parameter& p) {
    Row r;
    r.id = p.id[0].id;
    r.dtype = p.id[0].dtype;
    r.name = p.settings.GetString(DESC_NAME).Utf8();
    r.group = p.group.GetDepth() > 0 ? p.group[0].id : 0;
    r.hidden = p.settings.GetBool(DESC_HIDE, false);
    r.customgui = p.settings.GetInt32(DESC_CUSTOMGUI, 0);
    // A limit given as anything but a real is left unset, and set() then does not clamp on that
    // side.
    if (p.settings.GetType(DESC_MIN) == DA_REAL) r.min = p.settings.GetFloat(DESC_MIN);
    if (p.settings.GetType(DESC_MAX) == DA_REAL) r.max = p.settings.GetFloat(DESC_MAX);
    if (const BaseContainer* cycle = p.settings.GetContainerInstance(DESC_CYCLE))
        for (Int32 i = 0; i < cycle->GetEntryCount(); ++i)
            r.choices.emplace_back(cycle->GetIndexId(i), cycle->GetIndexData(i)->GetString().Utf8());
    // Called after a load, which found the node alive.
    BaseList2D* node = node_.GetTarget();
    // The value is read before the enabling call below, which passes it to the node.
    if (!has_no_value(r.dtype)) r.has_value = node->GetParameter(DescID(DescLevel(r.id)), r.value, 0);
    if (NodeData* d = node->GetNodeData()) {
        const DescID id(DescLevel(r.id, r.dtype, 0));
        r.enabled = call_plugin(plugin_call(d, "GetDEnabling", node->GetType()),
                                [&] { return d->GetDEnabling(node, id, r.value, 0, &p.settings); });
    }
    return r;
}

std::vector<AttributeManager::Row> AttributeManager::rows() {
    std::vector<Row> out;
    // A failed load gives an empty list and no reason; the calls that take `why` report one.
    if (!load(nullptr)) return out;
    // Reading a value may let the node write others (information texts).
    for (const Description::Parameter& p : desc_.GetParameters())
        if (p.id.GetDepth() == 1) out.push_back(make_row(p));
    return out;
}

bool AttributeManager::row(Int32 id, Row* out) { return find_row(id, out, nullptr); }

// Loads first, so the row is fresh, and fails with load()'s reason or with the unknown id. set()
// and press() rely on a true result meaning that the node is alive.
bool AttributeManager::find_row(Int32 id, Row* out, std::string* why) {
    if (!load(why)) return false;
    for (const Description::Parameter& p : desc_.GetParameters()) {
        if (p.id.GetDepth() == 1 && p.id[0].id == id) {
            *out = make_row(p);
            return true;
        }
    }
    if (why) *why = "no parameter " + std::to_string(id);
    return false;
}

// Checks the row, the type and the value in that order, and touches the node only after all three
// pass. Real values outside the limits are clamped, not refused.
bool AttributeManager::set(Int32 id, const GeData& value, std::string* why) {
    Row r;
    if (!find_row(id, &r, why)) return false;
    // The reason follows the same order as the test, so a parameter both hidden and disabled is
    // reported as hidden.
    if (has_no_value(r.dtype) || r.hidden || !r.enabled) {
        if (why)
            *why = "parameter " + std::to_string(id) + " is " +
                   (has_no_value(r.dtype) ? "not a value" : r.hidden ? "hidden" : "disabled");
        return false;
    }
    // Nothing is converted: an integer given to a real parameter is refused.
    if (value.GetType() != r.dtype) {
        if (why) *why = "parameter " + std::to_string(id) + " takes another type of value";
        return false;
    }
    BaseList2D* node = node_.GetTarget();
    const BaseDocument* doc = node->GetDocument();
    // Frames per second come from the node's document; 0 tells value_fault() that there is none.
    if (const std::string fault = value_fault(r, value, doc ? doc->GetFps() : 0); !fault.empty()) {
        if (why) *why = "parameter " + std::to_string(id) + (r.name.empty() ? "" : " (" + r.name + ")") + " " + fault;
        return false;
    }
    GeData kept = value;
    // With a minimum of 0 and a maximum of 1, a value of 1.5 is stored as 1 and -2 as 0.
    if (r.dtype == DA_REAL) {
        Float v = value.GetFloat();
        if (r.min && v < *r.min) v = *r.min;
        if (r.max && v > *r.max) v = *r.max;
        kept = GeData(v);
    }
    const DescID did(DescLevel(id, r.dtype, 0));
    if (!node->SetParameter(did, kept, 0)) {
        if (why) *why = "the node refused the value of parameter " + std::to_string(id);
        return false;
    }
    // The new value is already in place when the node is marked dirty and told which parameter
    // changed, so its handler can read it. The change event comes last.
    node->SetDirty(DIRTYFLAGS_DATA);
    DescriptionCheckUpdate update;
    // Points at a local, so the message data is good only during the call below.
    update.descid = &did;
    update.doc = node->GetDocument();
    node->Message(MSG_DESCRIPTION_CHECKUPDATE, &update);
    EventAdd();
    return true;
}

namespace {

// The manager's panel for one parameter's custom GUI.
class GuiPanel : public GeDialog {
public:
    // The manager is held as a plain pointer. It owns the panel through panel_ and closes it in
    // its destructor.
    GuiPanel(AttributeManager* manager, Int32 param, Int32 gui) : manager_(manager), param_(param), gui_(gui) {}
    Bool CreateLayout() override {
        return AddCustomGui(kGadget, gui_, String(), BFH_SCALEFIT | BFV_SCALEFIT, 0, 0, settings_);
    }
    Int32 Message(const BaseContainer& msg, BaseContainer& result) override {
        if (msg.GetId() == BFM_ACTION && msg.GetInt32(BFM_ACTION_ID) == kGadget) {
            const GeData* v = msg.GetDataPointer(BFM_ACTION_VALUE);
            std::string why;
            // An accepted value is read back from the node, since set() may have clamped it, and
            // the GUI then shows what was stored. A refused one is only logged.
            if (v && manager_->set(param_, *v, &why)) show();
            else if (v) output_line("attributes", "refused: " + why);
            return 1;
        }
        return GeDialog::Message(msg, result);
    }
    // Undo, redo and edits made elsewhere change the parameter without the
    // GUI's own action. Each change event shows the GUI what the node holds
    // now, as the host's manager does, so its next edit starts from that
    // value and not from one the user took back.
    Bool CoreMessage(Int32 id, const BaseContainer& msg) override {
        // set() itself ends in EventAdd(), so a change event can also follow the GUI's own edit.
        // The unforced show leaves the GUI alone when nothing differs.
        if (id == EVMSG_CHANGE) show(false);
        return GeDialog::CoreMessage(id, msg);
    }
    iCustomGui* gui() { return FindCustomGui(kGadget, gui_); }
    // The parameter's current value into the GUI; unless `always`, only
    // when it differs from the value the GUI was last given.
    void show(bool always = true) {
        AttributeManager::Row r;
        iCustomGui* g = gui();
        if (!g || !manager_->row(param_, &r)) return;
        // Two missing values count as equal; a value that appears or vanishes counts as a change.
        if (!always && r.has_value == shown_.has_value() && (!r.has_value || r.value == *shown_)) return;
        // Left without an entry when the parameter has no value.
        TriState<GeData> v;
        if (r.has_value) v.Add(r.value);
        // Recorded before SetData, so a change event arriving during that call would find nothing
        // new to show.
        shown_.reset();
        if (r.has_value) shown_ = r.value;
        call_plugin(plugin_call(g, "SetData", gui_), [&] { return g->SetData(v); });
    }
    BaseContainer settings_;

private:
    static constexpr Int32 kGadget = 1;
    AttributeManager* manager_;
    Int32 param_, gui_;
    // The value last handed to the GUI; empty before the first show or when the parameter had
    // none.
    std::optional<GeData> shown_;
};

}  // namespace

// Opens the custom GUI of one parameter in a panel the manager keeps. The previous panel is closed
// even when this request then fails, so a pointer returned earlier must not be used after another
// gui() or select().
iCustomGui* AttributeManager::gui(Int32 id, std::string* why) {
    if (panel_) panel_->Close();
    panel_.reset();
    Row r;
    if (!row(id, &r)) {
        if (why) *why = "no parameter " + std::to_string(id);
        return nullptr;
    }
    if (!find_custom_gui(r.customgui)) {
        if (why) *why = "parameter " + std::to_string(id) + " has no registered custom GUI";
        return nullptr;
    }
    auto panel = std::make_unique<GuiPanel>(this, id, r.customgui);
    // desc_ is still the one row() has just loaded. The settings must be in the panel before Open,
    // because CreateLayout passes them to the custom GUI.
    for (const auto& p : desc_.GetParameters())
        if (p.id[0].id == id) panel->settings_ = p.settings;
    // The second test catches a panel that opened without its GUI.
    if (!panel->Open(DLG_TYPE_ASYNC, 0) || !panel->gui()) {
        if (why) *why = "the custom GUI " + std::to_string(r.customgui) + " of parameter " + std::to_string(id) +
                        " could not be made";
        panel->Close();
        return nullptr;
    }
    // The first show is forced, so the GUI gets its value whatever shown_ holds. Moving the
    // unique_ptr afterwards leaves the panel object, and so `g`, where it is.
    panel->show();
    iCustomGui* g = panel->gui();
    panel_ = std::move(panel);
    return g;
}

AttributeManager::~AttributeManager() {
    // Closed while the manager's members still exist, since the panel calls back into them.
    if (panel_) panel_->Close();
}

bool AttributeManager::press(Int32 id, std::string* why) {
    Row r;
    if (!find_row(id, &r, why) || r.dtype != DTYPE_BUTTON) {
        // With a node selected, this text replaces the one from find_row(); otherwise load()'s
        // reason is kept.
        if (why && selected()) *why = "no button " + std::to_string(id);
        return false;
    }
    if (r.hidden || !r.enabled) {
        if (why) *why = "button " + std::to_string(id) + " is " + (r.hidden ? "hidden" : "disabled");
        return false;
    }
    DescriptionCommand command;
    command.id = DescID(DescLevel(id, DTYPE_BUTTON, 0));
    // A press stores no value: the node gets the command with the button's id and acts on it
    // itself.
    node_.GetTarget()->Message(MSG_DESCRIPTION_COMMAND, &command);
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

// The mutex guards the map. The map owns the pages until close_prefs_pages() destroys them.
struct Pages {
    std::mutex mutex;
    std::map<Int32, PreferencePage*> open;
};

Pages& pages() {
    static Pages p;
    return p;
}

}  // namespace

BaseList2D* open_prefs_page(Int32 id, std::string* why) {
    {
        std::lock_guard<std::mutex> lock(pages().mutex);
        auto it = pages().open.find(id);
        // A page is made once per id; later calls get the same node with the values it holds.
        if (it != pages().open.end()) return it->second;
    }
    const NodeType* type = NodeRegistry::find(id);
    // An id registered for another kind of node is refused just like an unknown one.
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

void close_prefs_pages() {
    std::map<Int32, PreferencePage*> open;
    {
        std::lock_guard<std::mutex> lock(pages().mutex);
        // The map is emptied under the lock and the pages are destroyed outside it, so a page
        // whose teardown asks for pages() does not wait on a mutex its own thread holds. Pointers
        // from open_prefs_page() are dead after this.
        open.swap(pages().open);
    }
    for (auto& [id, page] : open) NodeAccess::destroy(page);
}

}  // namespace nbx::host
