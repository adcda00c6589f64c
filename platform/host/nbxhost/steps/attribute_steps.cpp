// The steps of the attribute manager and the preference pages: what a user
// reads there, edits and presses.

#include <charconv>

#include "c4d.h"
#include "../host.h"
#include "nbxsdk/ui/attribute_manager.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"
#include "value_text.h"

namespace nbx::host {

namespace {

// Takes the text only when the whole of it is a decimal number that fits: "1219" gives 1219, while
// an empty text, "12x", " 12" and a number past the range of Int32 give false. A leading minus is
// read, a leading plus is not.
bool to_id(const std::string& s, Int32* v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The type as description resources name it.
std::string type_name(Int32 dtype) {
    switch (dtype) {
        case DA_BOOL: return "bool";
        case DA_LONG: return "int32";
        case DA_REAL: return "float";
        case DA_VECTOR: return "vector";
        case DA_TIME: return "time";
        case DA_STRING: return "string";
        case DA_FILENAME: return "filename";
        case DA_ALIASLINK: return "link";
        case DTYPE_BUTTON: return "button";
        case DTYPE_GROUP: return "group";
        case CUSTOMDATATYPE_GRADIENT: return "gradient";
        case CUSTOMDATATYPE_INEXCLUDE_LIST: return "inexclude";
        // A type without a case of its own keeps its number in the text, so two such types can
        // still be told apart in a row or a refusal.
        default: return "custom:" + std::to_string(dtype);
    }
}

// "1219 float OVOLUME_VOXEL_SIZE = 5 shown enabled": one parameter as the
// manager shows it.
std::string row_text(const AttributeManager::Row& r, const BaseDocument* doc) {
    std::string s = std::to_string(r.id) + " " + type_name(r.dtype) + " " + r.name;
    // Groups and buttons get no value part, so their rows go straight from the name to the shown
    // and enabled words; any other type without a value says so.
    if (r.dtype != DTYPE_GROUP && r.dtype != DTYPE_BUTTON)
        s += " = " + (r.has_value ? value_text(r.value, doc) : "(not set)");
    return s + (r.hidden ? " hidden" : " shown") + (r.enabled ? " enabled" : " disabled");
}

// "parameter 1219 (OVOLUME_VOXEL_SIZE)", as the manager's refusals name it.
std::string parameter_text(const AttributeManager::Row& r) {
    return "parameter " + std::to_string(r.id) + (r.name.empty() ? "" : " (" + r.name + ")");
}

}  // namespace

// The text of the value can be read only once the parameter's type is known, so the order is node,
// selection, row, parse, set. Nothing is changed before the last of these.
int Host::step_set(const std::string& path, const std::string& id, const std::string& value) {
    BaseDocument* doc = GetActiveDocument();
    Int32 pid = 0;
    // The id is checked before the document, so a malformed one is a usage error whether or not a
    // document is open.
    if (!to_id(id, &pid)) return fail(kExitUsage, "set: a parameter id");
    if (!doc) return fail(kExitStepFailed, "set: no document is open");
    std::string why;
    BaseList2D* node = find_node(doc, path, &why);
    AttributeManager am;
    // The test stops at a missing node, so the manager is never given a null one and the reason
    // find_node left is the one reported.
    if (!node || !am.select(node, 0, &why)) return fail(kExitStepFailed, "set: " + why);
    AttributeManager::Row r;
    if (!am.row(pid, &r)) return fail(kExitStepFailed, "set: " + path + " has no parameter " + id);
    GeData v;
    std::string unheld;
    // Two kinds of refusal part here: with unheld left empty the text itself is no value of the
    // type, a usage error; with unheld filled in, the parameter cannot take what the text asks
    // for, and the step fails.
    if (!parse_value(r.dtype, value, &v, &unheld))
        return unheld.empty() ? fail(kExitUsage, "set: \"" + value + "\" is no value for " + type_name(r.dtype) +
                                                     " parameter " + id)
                              : fail(kExitStepFailed, "set: " + parameter_text(r) + " takes no " + unheld);
    if (!am.set(pid, v, &why)) return fail(kExitStepFailed, "set: " + why);
    return kExitOk;
}

// Finding the node, selecting it and pressing share one reason text: the first that fails ends the
// chain, so the message is its own.
int Host::step_press(const std::string& path, const std::string& id) {
    BaseDocument* doc = GetActiveDocument();
    Int32 pid = 0;
    if (!to_id(id, &pid)) return fail(kExitUsage, "press: a button id");
    if (!doc) return fail(kExitStepFailed, "press: no document is open");
    std::string why;
    BaseList2D* node = find_node(doc, path, &why);
    AttributeManager am;
    if (!node || !am.select(node, 0, &why) || !am.press(pid, &why)) return fail(kExitStepFailed, "press: " + why);
    return kExitOk;
}

int Host::step_describe(const std::string& path) {
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return fail(kExitStepFailed, "describe: no document is open");
    std::string why;
    BaseList2D* node = find_node(doc, path, &why);
    AttributeManager am;
    if (!node || !am.select(node, 0, &why)) return fail(kExitStepFailed, "describe: " + why);
    // The manager's header shows the node's own icon when it has one: the
    // node loads it into the bitmap offered or hands out its own.
    BaseBitmap offered;
    // The icon is read back through icon.bmp and not through offered, because the node may have
    // pointed it at a bitmap of its own.
    IconData icon;
    icon.bmp = &offered;
    GetCustomIconData request;
    request.dat = &icon;
    node->Message(MSG_GETCUSTOMICON, &request);
    if (request.filled && icon.bmp && icon.w > 0 && icon.h > 0) {
        UInt16 r = 0, g = 0, b = 0;
        // The middle of the icon's own rectangle, which may lie anywhere in a larger bitmap: with
        // x 32, y 0 and a size of 32x32 the pixel read is 48,16.
        icon.bmp->GetPixel(icon.x + icon.w / 2, icon.y + icon.h / 2, &r, &g, &b);
        show("describe", "icon " + std::to_string(icon.w) + "x" + std::to_string(icon.h) + " centre " +
                             std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b));
    } else {
        show("describe", "icon none");
    }
    // Hidden and disabled parameters are listed too, each marked as such by row_text.
    for (const AttributeManager::Row& r : am.rows()) show("describe", row_text(r, doc));
    return kExitOk;
}

int Host::step_prefs_open(const std::string& id) {
    Int32 pid = 0;
    if (!to_id(id, &pid)) return fail(kExitUsage, "prefs-open: a page id");
    std::string why;
    BaseList2D* page = open_prefs_page(pid, &why);
    AttributeManager am;
    // Opening a page shows its values, defaults included.
    if (!page || !am.select(page, DESCFLAGS_DESC_NEEDDEFAULTVALUE, &why))
        return fail(kExitStepFailed, "prefs-open: " + why);
    // Each row starts with the page's id as it was given, before the parameter's own. A page is
    // opened without a document, so row_text gets none.
    for (const AttributeManager::Row& r : am.rows()) show("prefs", id + " " + row_text(r, nullptr));
    return kExitOk;
}

// Works as step_set does, with the page that open_prefs_page gives in place of a node found by
// path; it needs no open document.
int Host::step_prefs_set(const std::string& page_id, const std::string& id, const std::string& value) {
    Int32 page = 0, pid = 0;
    // Both ids are read before the page is opened, so a malformed parameter id opens nothing.
    if (!to_id(page_id, &page) || !to_id(id, &pid))
        return fail(kExitUsage, "prefs-set: a page id and a parameter id");
    std::string why;
    BaseList2D* node = open_prefs_page(page, &why);
    AttributeManager am;
    if (!node || !am.select(node, 0, &why)) return fail(kExitStepFailed, "prefs-set: " + why);
    AttributeManager::Row r;
    if (!am.row(pid, &r)) return fail(kExitStepFailed, "prefs-set: page " + page_id + " has no parameter " + id);
    GeData v;
    std::string unheld;
    if (!parse_value(r.dtype, value, &v, &unheld))
        return unheld.empty() ? fail(kExitUsage, "prefs-set: \"" + value + "\" is no value for " + type_name(r.dtype) +
                                                     " parameter " + id)
                              : fail(kExitStepFailed, "prefs-set: " + parameter_text(r) + " takes no " + unheld);
    if (!am.set(pid, v, &why)) return fail(kExitStepFailed, "prefs-set: " + why);
    return kExitOk;
}

}  // namespace nbx::host
