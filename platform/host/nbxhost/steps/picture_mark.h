#pragma once
// What a picture of the render step is drawn from, as its mark says it
// beside the scene and the render's settings: the builds that draw it and
// the cache frames it is rendered from. A render with --resume keeps a
// picture only where a fresh render would write the same file, so the mark
// names everything that picture's bytes come from, and nothing of where
// or when.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "c4d.h"

namespace nbx::host {

// The digest of the programs that draw a picture: each loaded object (the
// host, its renderer's library, a plug-in) that holds one of the `code`
// addresses, in that order, by its GNU build id or, where it has none, by
// the bytes of its read-only segments as loaded.
std::string build_digest(const std::vector<uintptr_t>& code);

// An address in the host program's own code.
uintptr_t host_code_address();

// The digests of cache frame files, each folder listed once.
class CacheFrameDigests {
public:
    // The MD5 digest of frame `frame` of the cache folder `folder` (its
    // frame file as the plug-in finds it, a regular file reached by the
    // rule for links), "none" where the folder is not named or holds no
    // such frame, and "unreadable" where it cannot be read.
    std::string of(const std::string& folder, Int32 frame);

private:
    std::map<std::string, std::map<int32_t, std::string>> names_;
};

// One container's source: the cache folder it renders (empty for none)
// and the frame of it that the picture's moment shows.
struct PictureSource {
    std::string folder;
    Int32 frame = 0;
};

// The part of a picture's mark that names its sources, in the document's
// order of containers: " from cache frames 12:<digest> 12:none".
std::string sources_text(const std::vector<PictureSource>& sources, CacheFrameDigests& digests);

// Whether `recorded` (that part of a picture's mark) names one frame for
// each of the containers whose cache folders are `folders`, in that order,
// and each of those frames is still the file of that digest.
bool sources_hold(const std::string& recorded, const std::vector<std::string>& folders, CacheFrameDigests& digests);

}  // namespace nbx::host
