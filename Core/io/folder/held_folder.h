#pragma once
// A folder held open by the run that took it: its files are read, made,
// replaced and removed relative to the open folder, not by path. When the
// folder is removed or renamed and another is made under its path (a file
// manager, `rm -rf` and `mkdir`, another run), the run still reaches only
// its own folder: a removed folder takes no new file, and the folder now at
// the path, which another run may hold, is never touched.
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

namespace nbx {

class HeldFolder {
public:
    // The folder at `path`, its links followed by the rule for links in
    // folders other users may write (nbxfiles/path_walk.h): a run writes
    // into the folder held, and a link someone else planted on the way
    // would take its files into another user's folder. Null, with errno
    // set, when it cannot be opened as a folder; `refused` then names the
    // link that was not followed and its owner, where that is why.
    static std::shared_ptr<const HeldFolder> open(const boost::filesystem::path& path, std::string* refused = nullptr);
    // The same, with the folder and those missing above it made (each 0777
    // less the umask).
    static std::shared_ptr<const HeldFolder> make(const boost::filesystem::path& path, std::string* refused = nullptr);
    // The folder open as the descriptor `folder` (opened anew, so the new
    // object shares nothing with it, not even a lock), known by `path`.
    // With `lock_file`, the descriptor of the run's lock file in it (a copy
    // is kept): every write, rename and removal the files library makes in
    // the folder through this object first asks that the name still holds
    // it, and is refused (ENOLCK) once it does not
    // (nbxfiles/locked_folder.h), whoever the caller; refused_change_text
    // says why.
    static std::shared_ptr<const HeldFolder> open_same(int folder, const boost::filesystem::path& path,
                                                       int lock_file = -1);
    // The folder that holds the file at `file` (its folder part, or the
    // working folder for a bare name), reached as open reaches it: a file
    // no run holds the folder of is still read and written in a folder
    // reached by the rule, never by its path's text.
    static std::shared_ptr<const HeldFolder> of_file(const boost::filesystem::path& file,
                                                     std::string* refused = nullptr);

    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    int fd() const { return fd_; }
    // The run's lock file the folder was taken with (open_same); -1 for none.
    int lock_file() const { return lock_file_; }
    // The path the folder had when it was taken; messages name it.
    const boost::filesystem::path& path() const { return path_; }
    // The path still names this folder (the same device and inode).
    bool at_path() const;

private:
    HeldFolder(int fd, const boost::filesystem::path& path);

    int fd_;
    boost::filesystem::path path_;
    int lock_file_ = -1;
};

// A file as the *at system calls reach it: the held folder's descriptor and
// the file's name. `path` names a file directly inside the folder; its own
// folder part is not used.
struct FileAt {
    int dir;
    std::string name;
};
FileAt file_at(const HeldFolder& folder, const boost::filesystem::path& path);

// Where what stands under `path` (a name directly inside the folder, as
// for file_at) is another user's, which a run may not remove or replace in
// a folder others may write (sticky, as /tmp is) and which keeps every run
// out: the file, its owner and what to do, for the refusal:
// `"…/LastSimState.bcf" is a file of user nobody (65534), which this user
// may not remove or replace: ask them to remove it, or use a cache folder
// of your own`. Empty when it is the running user's, or nothing is there.
std::string others_file_text(const HeldFolder& folder, const boost::filesystem::path& path);
// What stands under `path` where it is another user's, named with its
// owner: `a file of user nobody (65534)`; empty as for others_file_text.
std::string others_entry_text(const HeldFolder& folder, const boost::filesystem::path& path);

}  // namespace nbx
