#pragma once
// The emitter tag: marks a scene object as a source or an obstacle of the
// simulation and holds its emission settings. It does no work during
// playback; a run turns every switched-on tag into one object group.
#include <functional>

#include "c4d.h"
#include "res/description/Tvolume.h"

namespace nbx {

// Values of the tag's choices.
constexpr Int32 TVOLUME_MODE_ADD = 1042;
constexpr Int32 TVOLUME_MODE_MAX = 1043;
constexpr Int32 TVOLUME_TEXTURE_NONE = 1060;
constexpr Int32 TVOLUME_WEIGHT_NONE = 1052;
// The parameters' current version; older scenes are upgraded on load.
constexpr Int32 TVOLUME_CURRENT_VERSION = 6;

class VolumeTag : public TagData {
public:
    static NodeData* Alloc() { return new VolumeTag(); }

    Bool Init(GeListNode* node) override;
    Bool Message(GeListNode* node, Int32 type, void* data) override;
    Bool GetBubbleHelp(GeListNode* node, String& str) override;
    Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, Int32 flags,
                      const BaseContainer* itemdesc) override;

    // Brings the parameters of a tag saved by an older version up to date.
    void upgradeParameters(BaseDocument* doc);

private:
    // Message's body; the entry keeps every exception from the host.
    Bool message(GeListNode* node, Int32 type, void* data);
};

// Registers the tag with the host (string 10004 as its name, the "Tvolume"
// description and its icon); an empty name resource skips the registration
// and counts as success.
bool registerVolumeTag();

// Calls `visit` with the first emitter tag of every object that has one,
// whether the object or the tag is switched on or not.
void for_each_volume_tag(BaseDocument* doc, const std::function<void(BaseTag*)>& visit);

}  // namespace nbx
