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

// The digests of cache frame files, each folder listed once, each frame
// file read once.
//
// A picture's mark names each cache frame it shows by the MD5 digest of
// its bytes, and its note (kept beside the picture's bytes, which are the
// same wherever and whenever the picture is rendered) names it by the
// same digest and, where the file has settled, by the file's identity: its
// device, inode, size, and the times of its last write (mtime) and last
// change (ctime). A render with --resume reads a frame file again only
// where its identity is no longer the one its picture's note names: every later
// chunk of a shot checks each picture before it, and reading their frames
// whole each time would grow with the square of the shot's length. No
// write, truncation, rename over it or other change leaves a file's
// identity as it was: each sets its ctime to the clock, which no one may
// set back. A file is settled once its ctime lies two seconds or more
// before the clock: a change since then cannot fall in the same tick of
// its file system's times (coarser than the clock's, up to FAT's two
// seconds), so it cannot leave the same ctime. A file not settled yet is
// named by its digest alone, and read again by the next resume. The same
// identity stands for the same digest within one process too.
class CacheFrameDigests {
public:
    // Frame `frame` of the cache folder `folder` (its frame file as the
    // plug-in finds it, a regular file reached by the rule for links) as a
    // mark names it: "<digest>@<identity>", or "<digest>" where the file
    // has not settled; "none" where the folder is not named or holds no
    // such frame, and "unreadable" where it cannot be read.
    std::string of(const std::string& folder, Int32 frame);
    // Whether frame `frame` of `folder` is still what `recorded` (as `of`
    // gave it) names: the file of that identity, unchanged, or else a file
    // of the same bytes (read again). Never for a frame that is unreadable.
    bool holds(const std::string& folder, Int32 frame, const std::string& recorded);

private:
    // As `of`, taking the digest `recorded` names where the file still has
    // the identity it names.
    std::string now(const std::string& folder, Int32 frame, const std::string& recorded);

    std::map<std::string, std::map<int32_t, std::string>> names_;
    std::map<std::string, std::string> digests_;   // by identity, of settled files
};

// One container's source: the cache folder it renders (empty for none)
// and the frame of it that the picture's moment shows.
struct PictureSource {
    std::string folder;
    Int32 frame = 0;
};

// The part of a picture's note that names its sources, in the document's
// order of containers: " from cache frames 12:<digest>@<identity> 12:none".
std::string sources_text(const std::vector<PictureSource>& sources, CacheFrameDigests& digests);
// That text as the picture's mark holds it: each frame by its digest
// alone (" from cache frames 12:<digest> 12:none").
std::string without_identities(const std::string& sources);

// Whether `recorded` (that part of a picture's mark or note) names one frame for
// each of the containers whose cache folders are `folders`, in that order,
// and each of those frames still holds (CacheFrameDigests::holds).
bool sources_hold(const std::string& recorded, const std::vector<std::string>& folders, CacheFrameDigests& digests);

}  // namespace nbx::host
