#pragma once
// The plug-in's page in the host's preferences: five settings kept in the
// world preferences' sub-container 1024510, where other parts read them.

#include "c4d.h"

namespace nbx {

constexpr Int32 kPrefsId = 1024510;
constexpr Int32 kPrefsCacheRoot = 1000;        // file name: base folder of new cache folders
constexpr Int32 kPrefsAutosave = 1001;         // bool: autosave the project into the cache folder
constexpr Int32 kPrefs1002 = 1002;             // bool: kept and shown only
constexpr Int32 kPrefs1003 = 1003;             // int32: kept and shown only
constexpr Int32 kPrefsAskBeforeReuse = 1007;   // bool: ask before simulating into a used cache folder

class NB4PrefsDialog : public PrefsDialogObject {
public:
    static NodeData* Alloc();

    Bool Init(GeListNode* node) override;
    // The "PNimbrel" description; the defaults stored first when the host
    // asks for them.
    Bool GetDDescription(GeListNode* node, Description* description, Int32& flags) override;
    Bool GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, Int32& flags) override;
    Bool SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, Int32& flags) override;
    Bool InitPreferenceValue(Int32 id, GeData& data) override;
};

// Registers the page; true whatever the host answers.
bool register_prefs_dialog();
// The sub-container 1024510 of the world preferences, stored empty first
// when missing.
BaseContainer* get_prefs_container();

}  // namespace nbx
