// A document's folder and the scene file it is read from or written to.

#include "scene_folder.h"

#include <filesystem>
#include <system_error>

namespace nbx::host::scene {
namespace {

namespace fs = std::filesystem;

fs::path path_of(const Filename& f) { return fs::path(f.GetString().Utf8()); }

// `p` made absolute and normal, without a separator at its end.
fs::path normal_folder(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    // "/a/b/.." is "/a/" once normal: the folder is "/a".
    if (abs.filename().empty() && abs.has_relative_path()) abs = abs.parent_path();
    return abs;
}

Filename filename_of(const fs::path& p) { return Filename(String(p.string())); }

// `p` as the system resolves it (every link followed), when it exists.
std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return real;
}

}  // namespace

Filename folder_of(const Filename& file) {
    if (!file.Content()) return Filename();
    std::error_code ec;
    fs::path abs = fs::absolute(path_of(file), ec);
    if (ec) abs = path_of(file);
    // The folder part as the system resolves it ("lnk/../a.json" is in the
    // folder above the one lnk names), the file's own name not: a scene
    // that is itself a link is in the folder of the link.
    if (const std::optional<fs::path> real = resolved(abs.parent_path())) return filename_of(*real);
    return filename_of(normal_folder(abs).parent_path());
}

std::optional<Filename> stored_folder(const std::string& path, const Filename& folder) {
    const fs::path p(path);
    if (p.is_absolute()) return std::nullopt;
    // Without a file to be relative to (a text read from memory), the
    // folder stays as the text gives it.
    if (!folder.Content()) return filename_of(p);
    return filename_of(normal_folder(path_of(folder) / p));
}

std::string folder_to_store(const Filename& document, const Filename& folder) {
    if (!document.Content() || !folder.Content()) return std::string();
    const fs::path from = normal_folder(path_of(folder));
    const fs::path to = normal_folder(path_of(document));
    if (from == to) return std::string();
    return to.lexically_relative(from).string();
}

}  // namespace nbx::host::scene
