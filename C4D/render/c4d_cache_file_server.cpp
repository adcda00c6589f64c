#include "C4D/render/c4d_cache_file_server.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace nbx {

bool C4DCacheFileServer::fetch(const fs::path& remote, fs::path& local) {
    if (!document_) return false;
    const fs::path folder(document_->GetDocumentPath().GetString().Utf8());
    // The remote path below the document's folder, absolute or not.
    const fs::path candidate = folder / remote;
    try {
        if (fs::exists(candidate)) {
            local = candidate;
            return true;
        }
    } catch (...) {
        // Unreadable means not found here.
    }
    if (!network_) return false;
    // Only the file name travels to the server, never the remote folders.
    const fs::path name = remote.filename();
    if (name.empty() || name == "." || name == "..") return false;
    const Filename target = Filename(String(folder.string())) + Filename(String(name.string()));
    if (!network_(Filename(String(name.string())), target)) return false;
    local = fs::path(target.GetString().Utf8());
    return true;
}

}  // namespace nbx
