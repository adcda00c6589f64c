#include "folder_at_end.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "nbxfiles/frame_file_name.h"
#include "nbxfiles/path_walk.h"
#include "nbxsdk/hostapp.h"

namespace nbx::host {

namespace {

// What became of the file the run stored as `stored`, found in the folder
// open as `fd`, never through a link.
FileFate fate_of(int fd, const StoredFile& stored) {
    struct stat st {};
    // A name that cannot be looked at any more holds nothing of the run.
    if (::fstatat(fd, stored.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FileFate::gone;
    if (!S_ISREG(st.st_mode) || static_cast<UInt64>(st.st_dev) != stored.device ||
        static_cast<UInt64>(st.st_ino) != stored.inode)
        return FileFate::replaced;
    if (static_cast<Int64>(st.st_size) < stored.size) return FileFate::cut;
    if (static_cast<Int64>(st.st_size) != stored.size ||
        static_cast<Int64>(st.st_mtim.tv_sec) != stored.mtime_seconds ||
        static_cast<Int64>(st.st_mtim.tv_nsec) != stored.mtime_nanoseconds)
        return FileFate::written_into;
    return FileFate::kept;
}

}  // namespace

std::optional<FolderAtEnd> folder_at_end(const RunOutcome& run) {
    if (run.folder.empty() || run.kind == "interactive") return std::nullopt;
    FolderAtEnd at;
    at.read = true;
    at.frames_to = run.own_first - 1;
    // Each file the run stored and no run of the steps wrote again or
    // removed itself since, in the order the run stored them.
    std::vector<StoredFile> stored;
    for (StoredFile& file : stored_files(run.folder))
        if (file.serial == run.serial) stored.push_back(std::move(file));
    const auto first_changed = [&](int fd) {
        for (const StoredFile& file : stored) {
            const FileFate fate = fd < 0 ? FileFate::gone : fate_of(fd, file);
            if (fate == FileFate::kept) continue;
            at.changed = fate;
            at.changed_name = file.name;
            if (const std::optional<files::FrameFileName> frame = files::parse_frame_file_name(file.name))
                at.changed_frame = frame->frame;
            return;
        }
    };
    files::RefusedLink refused;
    const int fd = files::open_folder(run.folder, false, &refused);
    first_changed(fd);
    // A folder that is gone, or no longer reached, holds nothing of the run.
    if (fd < 0) return at;
    std::vector<std::string> names;
    if (files::regular_file_names(fd, names)) {
        std::set<int64_t> frames;
        for (const auto& [name, frame] : files::folder_frame_files(names, run.folder)) frames.insert(frame);
        while (at.frames_to < run.last && frames.count(at.frames_to + 1)) ++at.frames_to;
        struct stat st {};
        at.restart_state = ::fstatat(fd, files::kRestartStateFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(st.st_mode) && st.st_size > 0;
    }
    ::close(fd);
    return at;
}

}  // namespace nbx::host
