/*
 * Stores the plug-in's preferences in a sub-container of the world container and serves them to
 * the host's preferences page. Init, and the description when the host wants defaults, run each id
 * through InitPreferenceValue, which creates the sub-container if it is missing. Reading and
 * writing a parameter only look up an existing sub-container; without one, or for an id that is
 * not listed here, they hand the call to the base class.
 */
#include "C4D/ui/prefs_dialog.h"

#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"
#include "Core/util/common/text_util.h"

namespace nbx {

namespace {

// Drives both the default values and the is_pref filter. An id left out gets no default from Init
// and is passed to the base class on every read and write.
constexpr Int32 kPrefsIds[] = {kPrefsCacheRoot, kPrefsAutosave, kPrefs1002, kPrefs1003, kPrefsAskBeforeReuse};

bool is_pref(Int32 id) {
    for (Int32 p : kPrefsIds)
        if (p == id) return true;
    return false;
}

// The sub-container when it exists; the parameters then live there.
BaseContainer* existing_prefs() { return GetWorldContainerInstance()->GetContainerInstance(kPrefsId); }

}  // namespace

// The second lookup returns the container as stored in the world container, not the temporary
// passed to SetContainer, so writes through the pointer reach the preferences.
BaseContainer* get_prefs_container() {
    BaseContainer* world = GetWorldContainerInstance();
    if (!world->GetContainerInstance(kPrefsId)) world->SetContainer(kPrefsId, BaseContainer(kPrefsId));
    return world->GetContainerInstance(kPrefsId);
}

NodeData* NB4PrefsDialog::Alloc() { return new NB4PrefsDialog(); }

Bool NB4PrefsDialog::Init(GeListNode*) {
    for (Int32 id : kPrefsIds) {
        GeData unused;
        InitPreferenceValue(id, unused);
    }
    return true;
}

Bool NB4PrefsDialog::GetDDescription(GeListNode* node, Description* description, Int32& flags) {
    return guard_entry("NB4PrefsDialog::GetDDescription()", Bool(false), [&]() -> Bool {
        if (!description || !description->LoadDescription(String("PNimbrel"))) return false;
        if (flags & DESCFLAGS_DESC_NEEDDEFAULTVALUE) {
            for (Int32 id : kPrefsIds) {
                GeData unused;
                InitPreferenceValue(id, unused);
            }
        }
        flags |= DESCFLAGS_DESC_LOADED;
        return PrefsDialogObject::GetDDescription(node, description, flags);
    });
}

// The value goes into the preferences container, not into the GeData argument, which is why
// callers pass an unused one. An unknown id stores nothing and still succeeds.
Bool NB4PrefsDialog::InitPreferenceValue(Int32 id, GeData&) {
    BaseContainer* prefs = get_prefs_container();
    if (!prefs) return false;
    switch (id) {
        case kPrefsCacheRoot: return InitPrefsValue(id, GeData(Filename(String(to_utf8(home_dir())))), prefs);
        case kPrefsAutosave:
        case kPrefs1002:
        case kPrefsAskBeforeReuse: return InitPrefsValue(id, GeData(true), prefs);
        case kPrefs1003: return InitPrefsValue(id, GeData(Int32(1004)), prefs);
        default: return true;
    }
}

Bool NB4PrefsDialog::GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, Int32& flags) {
    const BaseContainer* prefs = existing_prefs();
    // An empty DescID gives 0, which is no preference id, so it ends up in the base class.
    const Int32 pid = id.GetDepth() > 0 ? id[0].id : 0;
    if (!prefs || !is_pref(pid)) return PrefsDialogObject::GetDParameter(node, id, t_data, flags);
    switch (pid) {
        case kPrefsCacheRoot: t_data = GeData(prefs->GetFilename(pid)); break;
        // The fallbacks here, 1004 and true, repeat the defaults in InitPreferenceValue and must
        // change together with them.
        case kPrefs1003: t_data = GeData(prefs->GetInt32(pid, 1004)); break;
        default: t_data = GeData(prefs->GetBool(pid, true)); break;
    }
    flags |= DESCFLAGS_GET_PARAM_GET;
    return true;
}

Bool NB4PrefsDialog::SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, Int32& flags) {
    BaseContainer* prefs = existing_prefs();
    const Int32 pid = id.GetDepth() > 0 ? id[0].id : 0;
    if (!prefs || !is_pref(pid)) return PrefsDialogObject::SetDParameter(node, id, t_data, flags);
    switch (pid) {
        case kPrefsCacheRoot:
            log_message("set: " + t_data.GetFilename().GetString().Utf8(), 0);
            prefs->SetFilename(pid, t_data.GetFilename());
            break;
        case kPrefs1003: prefs->SetInt32(pid, t_data.GetInt32()); break;
        default: prefs->SetBool(pid, t_data.GetBool()); break;
    }
    flags |= DESCFLAGS_SET_PARAM_SET;
    // Queues a change event, so the host's managers and dialogs learn of the new value.
    EventAdd();
    return true;
}

bool register_prefs_dialog() {
    // The page's registration cannot fail the start.
    (void)PrefsDialogObject::Register(kPrefsId, &NB4PrefsDialog::Alloc, String("Nimbrel"), String("PNimbrel"), 0,
                                      10000070);
    return true;
}

}  // namespace nbx
