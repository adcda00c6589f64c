#pragma once
// The name of a cache frame file: the one rule by which the core writes a
// frame, finds a folder's frames and their prefix, lists and clears them,
// and the host counts the frames a run left. It knows neither layer, so
// both build against it.
//
// A frame file is named "<prefix>nbx_sim_cache_<number>.bcf": the prefix is
// 32 lower-case hexadecimal digits (the digest of the folder its frames
// were first written into), the number the frame's, right-aligned in ten
// characters and filled with '0' on the left, so the zeros come before a
// minus sign (frame 7 is "0000000007", frame -5 "00000000-5", frame
// -2147483648 "-2147483648"). A name that is not exactly that, for some
// prefix and some 32-bit frame, is no frame file: nothing reads, lists,
// counts or removes it as one, and its name lends no prefix.
//
// A frame is a regular file: whatever else sits under a frame file's name
// (a folder, a link, a named pipe) is nothing the program wrote, so it is
// no frame either, and its name lends no prefix.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nbx::files {

// The restart state a run leaves beside its frames, in the same folder.
inline constexpr const char* kRestartStateFileName = "LastSimState.bcf";

// The number as a frame file's name holds it.
std::string frame_number_text(int32_t frame);

// The file name of `frame` under `prefix`.
std::string frame_file_name(const std::string& prefix, int32_t frame);

struct FrameFileName {
    std::string prefix;
    int32_t frame = 0;
};

// The prefix and the frame a frame file's name holds; nothing for any
// other name.
std::optional<FrameFileName> parse_frame_file_name(std::string_view name);

// The prefix frames first written into the folder `dir` carry: the MD5
// digest of the path as text, backslashes made slashes and one leading
// slash dropped, in lower-case hex.
std::string folder_path_prefix(std::string dir);

// The prefix of the frames of the folder `dir`, from the names it holds:
// the folder's own (folder_path_prefix) where a frame file carries it;
// otherwise (a folder moved since its frames were written) the prefix the
// most frame file names carry, the smallest of those that carry as many;
// nothing where no name is a frame file's. The order the folder lists its
// names in decides nothing: frames copied in from other folders (of other
// prefixes) hide none of the folder's own. The folder's frames are the
// frame files of that prefix; a frame file of another prefix is none of
// them.
std::optional<std::string> folder_frame_prefix(const std::vector<std::string>& names, const std::string& dir);

// The frames of the folder `dir` among the names it holds: the frame files
// of folder_frame_prefix(names, dir), each name with its frame, in the
// order given.
std::vector<std::pair<std::string, int32_t>> folder_frame_files(const std::vector<std::string>& names,
                                                                const std::string& dir);

// The names of the regular files in the folder open as `folder` (a
// descriptor the caller keeps; it is read through a descriptor of its
// own), by each entry's own type: a link (whatever it ends at), a folder,
// a named pipe or a device is none, and nothing is followed or opened.
// False with errno set when the folder cannot be read.
bool regular_file_names(int folder, std::vector<std::string>& names);

// The frames of the folder at `dir`, reached by the link rule of
// path_walk.h (folder_frame_files of its regular files' names), each name
// with its frame; none when it cannot be reached or read.
std::vector<std::pair<std::string, int32_t>> folder_frame_files(const std::string& dir);

}  // namespace nbx::files
