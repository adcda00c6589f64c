#include "Core/util/system/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"
#include "Core/util/system/replace_file.h"
#include "nbxfiles/path_walk.h"

namespace nbx {

namespace fs = boost::filesystem;

namespace {

constexpr size_t kBufferSize = 65536;

std::shared_ptr<Settings>& holder() {
    static std::shared_ptr<Settings> h;
    return h;
}

}  // namespace

Settings::Settings() { load(); }

Settings::~Settings() {
    try {
        save();
    } catch (...) {
        log_current_exception({"Settings::save()", "The preferences could not be saved"});
    }
}

std::shared_ptr<Settings> Settings::instance() {
    std::shared_ptr<Settings>& h = holder();
    if (!h) h = std::make_shared<Settings>();
    return h;
}

void Settings::release_instance() { holder().reset(); }

fs::path Settings::file_path() { return settings_dir() / "nimbrel.settings"; }

void Settings::load() {
    doc_.SetObject();
    const fs::path path = file_path();
    // Reached by the walk of the files library: HOME may lie in a folder
    // others may write, where another user's link is not followed, and
    // only a regular file of the running user's own is their settings.
    FILE* fp = nullptr;
    files::Reached at;
    if (files::reach(path.string(), files::LastName::keep, false, &at, nullptr)) {
        const int fd = ::openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        ::close(at.dir);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            fp = ::fdopen(fd, "rb");
        if (!fp && fd >= 0) ::close(fd);
    }
    if (fp) {
        std::vector<char> buffer(kBufferSize);
        rapidjson::FileReadStream in(fp, buffer.data(), buffer.size());
        rapidjson::Document parsed;
        parsed.ParseStream(in);
        if (parsed.HasParseError()) {
            log_message("Parse error in " + path.string() + ": " +
                            rapidjson::GetParseError_En(parsed.GetParseError()),
                        3);
        } else {
            doc_.Swap(parsed);
        }
        std::fclose(fp);
    }
    if (!doc_.IsObject()) doc_.SetObject();
}

void Settings::save() {
    const fs::path path = file_path();

    // The new text goes to a temporary file beside the target and replaces it
    // by a rename, so a crash or a full disk never leaves a broken file.
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    doc_.Accept(writer);
    // Not into a folder another user made under the name (a home others
    // may write): the file would be theirs to read and to take away. One
    // this user may not write at all fails as any failed write does.
    const std::string failed = "Failed to write settings to " + path.string();
    const fs::path dir = path.parent_path();
    const int folder = files::open_folder(dir.string(), true, nullptr);
    if (folder < 0) throw std::runtime_error(failed);
    const std::string theirs = files::not_own_folder_text(folder, dir.string());
    const bool may_write = ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
    const bool written = theirs.empty() && write_replacement_at(folder, path.filename(),
                                                                std::string(text.GetString(), text.GetSize()));
    ::close(folder);
    if (!theirs.empty() && may_write) throw std::runtime_error(failed + ": " + theirs);
    if (!written) throw std::runtime_error(failed);
}

std::string Settings::get_string(const std::string& key, const std::string& default_value) const {
    try {
        const auto it = doc_.FindMember(rapidjson::StringRef(key.data(), key.size()));
        if (it == doc_.MemberEnd() || !it->value.IsString()) return default_value;
        return std::string(it->value.GetString(), it->value.GetStringLength());
    } catch (...) {
        return default_value;
    }
}

std::optional<double> Settings::get_number(const std::string& key) const {
    const auto it = doc_.FindMember(rapidjson::StringRef(key.data(), key.size()));
    if (it == doc_.MemberEnd()) return std::nullopt;
    if (it->value.IsNumber()) return it->value.GetDouble();
    if (!it->value.IsString()) return std::nullopt;
    const std::string text(it->value.GetString(), it->value.GetStringLength());
    // Read in the classic locale: the file is written the same whatever
    // the user's locale (a decimal point, never a comma).
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0;
    if (!(in >> value)) return std::nullopt;
    in >> std::ws;
    if (!in.eof()) return std::nullopt;
    return value;
}

void Settings::set_string(const std::string& key, const std::string& value) {
    auto& alloc = doc_.GetAllocator();
    const auto it = doc_.FindMember(rapidjson::StringRef(key.data(), key.size()));
    if (it != doc_.MemberEnd()) {
        it->value.SetString(value.data(), static_cast<rapidjson::SizeType>(value.size()), alloc);
        return;
    }
    rapidjson::Value k(key.data(), static_cast<rapidjson::SizeType>(key.size()), alloc);
    rapidjson::Value v(value.data(), static_cast<rapidjson::SizeType>(value.size()), alloc);
    doc_.AddMember(k, v, alloc);
}

void Settings::remove(const std::string& key) {
    doc_.RemoveMember(rapidjson::StringRef(key.data(), key.size()));
}

std::optional<boost::posix_time::ptime> Settings::get_date(const std::string& key) const {
    try {
        const auto it = doc_.FindMember(rapidjson::StringRef(key.data(), key.size()));
        if (it == doc_.MemberEnd() || !it->value.IsString()) return std::nullopt;
        return boost::posix_time::from_iso_extended_string(
            std::string(it->value.GetString(), it->value.GetStringLength()));
    } catch (...) {
        return std::nullopt;
    }
}

void Settings::set_date(const std::string& key, const boost::posix_time::ptime& time) {
    set_string(key, boost::posix_time::to_iso_extended_string(time));
}

}  // namespace nbx
