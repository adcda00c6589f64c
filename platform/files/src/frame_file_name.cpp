#include "nbxfiles/frame_file_name.h"

#include "held_folder_given.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "nbxfiles/md5.h"
#include "nbxfiles/path_walk.h"

namespace nbx::files {

namespace {

constexpr std::string_view kMarker = "nbx_sim_cache_";
constexpr std::string_view kExtension = ".bcf";
constexpr size_t kPrefixLength = 32;
constexpr size_t kNumberWidth = 10;

bool is_prefix(std::string_view s) {
    if (s.size() != kPrefixLength) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string frame_number_text(int32_t frame) {
    char digits[16];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, frame);
    (void)error;  // eleven characters at most
    const std::string number(digits, end);
    return number.size() >= kNumberWidth ? number : std::string(kNumberWidth - number.size(), '0') + number;
}

std::string frame_file_name(const std::string& prefix, int32_t frame) {
    std::string name = prefix;
    name += kMarker;
    name += frame_number_text(frame);
    name += kExtension;
    return name;
}

std::optional<FrameFileName> parse_frame_file_name(std::string_view name) {
    if (name.size() < kPrefixLength + kMarker.size() + kNumberWidth + kExtension.size()) return std::nullopt;
    const std::string_view prefix = name.substr(0, kPrefixLength);
    if (!is_prefix(prefix) || name.substr(kPrefixLength, kMarker.size()) != kMarker ||
        name.substr(name.size() - kExtension.size()) != kExtension)
        return std::nullopt;
    const std::string_view number =
        name.substr(kPrefixLength + kMarker.size(), name.size() - kPrefixLength - kMarker.size() - kExtension.size());
    // The zeros that fill the number are no part of it; a minus sign, if
    // any, comes right after them.
    const size_t first = number.find_first_not_of('0');
    const std::string_view value = first == std::string_view::npos ? number.substr(number.size() - 1)
                                                                    : number.substr(first);
    int32_t frame = 0;
    const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), frame);
    if (error != std::errc() || at != value.data() + value.size()) return std::nullopt;
    // Only the one way of writing the number: any other digits name no
    // frame that a read or a write of the frame would reach.
    if (frame_number_text(frame) != number) return std::nullopt;
    return FrameFileName{std::string(prefix), frame};
}

std::string folder_path_prefix(std::string dir) {
    for (char& c : dir)
        if (c == '\\') c = '/';
    if (!dir.empty() && dir[0] == '/') dir.erase(0, 1);
    return md5_hex(dir);
}

std::optional<std::string> folder_frame_prefix(const std::vector<std::string>& names, const std::string& dir) {
    const std::string own = folder_path_prefix(dir);
    std::map<std::string, size_t> counts;
    for (const std::string& name : names) {
        std::optional<FrameFileName> frame = parse_frame_file_name(name);
        if (!frame) continue;
        if (frame->prefix == own) return own;
        ++counts[std::move(frame->prefix)];
    }
    std::optional<std::string> most;
    size_t most_count = 0;
    // In ascending order: a later prefix takes the place only with more.
    for (const auto& [prefix, count] : counts) {
        if (count > most_count) {
            most = prefix;
            most_count = count;
        }
    }
    return most;
}

std::vector<std::pair<std::string, int32_t>> folder_frame_files(const std::vector<std::string>& names,
                                                                const std::string& dir) {
    std::vector<std::pair<std::string, int32_t>> frames;
    const std::optional<std::string> prefix = folder_frame_prefix(names, dir);
    if (!prefix) return frames;
    for (const std::string& name : names) {
        const std::optional<FrameFileName> frame = parse_frame_file_name(name);
        if (frame && frame->prefix == *prefix) frames.emplace_back(name, frame->frame);
    }
    return frames;
}

bool regular_file_names(int folder, std::vector<std::string>& names) {
    names.clear();
    if (!held_folder_given(folder)) return false;
    // A descriptor of its own: the caller's keeps its place in the folder.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!listing) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        errno = err;
        return false;
    }
    while (const dirent* e = ::readdir(listing)) {
        bool regular = e->d_type == DT_REG;
        // Not every file system says the type in the listing: the entry's
        // own, never what a link ends at.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            regular = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (regular) names.emplace_back(e->d_name);
    }
    ::closedir(listing);
    return true;
}

std::vector<std::pair<std::string, int32_t>> folder_frame_files(const std::string& dir) {
    std::vector<std::string> names;
    // Reached by the link rule, as the run reaches it: a link another user
    // planted on the way lists nothing of theirs.
    const int fd = open_folder(dir, false, nullptr);
    if (fd < 0) return {};
    const bool listed = regular_file_names(fd, names);
    ::close(fd);
    if (!listed) return {};
    return folder_frame_files(names, dir);
}

}  // namespace nbx::files
