#include "Core/simulation/pipeline/run_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <sstream>

#include "Core/io/folder/held_folder.h"
#include "Core/util/system/replace_file.h"
#include "nbxfiles/md5.h"
#include "nbxfiles/read_only.h"

namespace nbx {

namespace {

constexpr const char* kHeading = "nimbrel run record 1";
// A record is a few kilobytes; anything far larger is no record of ours.
constexpr size_t kMostBytes = 1 << 20;

std::string settings_lines(const std::vector<SettingText>& settings) {
    std::string text;
    for (const SettingText& s : settings)
        text += "setting " + std::to_string(s.id) + " " + s.name + " " + s.value + "\n";
    return text;
}

bool read_int(const std::string& word, int64_t* v) {
    const auto r = std::from_chars(word.data(), word.data() + word.size(), *v);
    return r.ec == std::errc() && r.ptr == word.data() + word.size();
}

}  // namespace

std::string RunRecord::digest() const { return files::md5_hex(settings_lines(settings)); }

std::string RunRecord::text() const {
    std::string text = std::string(kHeading) + "\n";
    text += "range " + std::to_string(first) + " " + std::to_string(last) + "\n";
    text += "digest " + digest() + "\n";
    if (!changed.empty()) text += "changed " + changed + "\n";
    return text + settings_lines(settings);
}

std::optional<RunRecord> RunRecord::parse(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeading) return std::nullopt;
    RunRecord r;
    std::string digest;
    bool range = false;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) return std::nullopt;
        const std::string key = line.substr(0, space), rest = line.substr(space + 1);
        if (key == "range") {
            const size_t at = rest.find(' ');
            if (at == std::string::npos || !read_int(rest.substr(0, at), &r.first) ||
                !read_int(rest.substr(at + 1), &r.last))
                return std::nullopt;
            range = true;
        } else if (key == "digest") {
            digest = rest;
        } else if (key == "changed") {
            r.changed = rest;
        } else if (key == "setting") {
            const size_t a = rest.find(' ');
            const size_t b = a == std::string::npos ? a : rest.find(' ', a + 1);
            int64_t id = 0;
            if (b == std::string::npos || !read_int(rest.substr(0, a), &id)) return std::nullopt;
            r.settings.push_back(SettingText{static_cast<int32_t>(id), rest.substr(a + 1, b - a - 1), rest.substr(b + 1)});
        } else {
            return std::nullopt;
        }
    }
    if (!range || digest != r.digest()) return std::nullopt;
    return r;
}

std::optional<RunRecord> read_run_record(const HeldFolder& folder, bool* present) {
    if (present) *present = false;
    const FileAt at = file_at(folder, kRunRecordFileName);
    struct stat st;
    if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (present) *present = true;
    // Only the running user's own file is a record a run of theirs wrote:
    // another user's, planted in a folder others may write, would decide
    // which frames a continue replaces.
    const int fd = files::open_to_read_at(at.dir, at.name, files::LastName::keep, files::Wait::never);
    if (fd < 0) return std::nullopt;
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        static_cast<size_t>(st.st_size) <= kMostBytes && !files::read_rest(fd, &text))
        text.clear();
    ::close(fd);
    return RunRecord::parse(text);
}

bool write_run_record(const HeldFolder& folder, const RunRecord& record) {
    const FileAt at = file_at(folder, kRunRecordFileName);
    return write_replacement_at(at.dir, at.name, record.text());
}

std::string settings_changes(const std::vector<SettingText>& was, const std::vector<SettingText>& now) {
    std::map<int32_t, const SettingText*> before, after;
    for (const SettingText& s : was) before[s.id] = &s;
    for (const SettingText& s : now) after[s.id] = &s;
    std::set<int32_t> ids;
    for (const auto& [id, s] : before) ids.insert(id);
    for (const auto& [id, s] : after) ids.insert(id);
    std::string text;
    for (const int32_t id : ids) {
        const SettingText* a = before.count(id) ? before[id] : nullptr;
        const SettingText* b = after.count(id) ? after[id] : nullptr;
        if (a && b && a->value == b->value) continue;
        const std::string& name = b ? b->name : a->name;
        text += (text.empty() ? "" : "; ") + std::to_string(id) + " " + name + " " + (a ? a->value : "none") +
                " \u2192 " + (b ? b->value : "none");
    }
    return text;
}

std::string frame_runs_text(const std::set<int32_t>& frames) {
    std::string text;
    for (auto it = frames.begin(); it != frames.end();) {
        const int32_t first = *it;
        int32_t last = first;
        for (++it; it != frames.end() && int64_t(*it) == int64_t(last) + 1; ++it) last = *it;
        text += (text.empty() ? "" : ", ") + std::to_string(first) +
                (last == first ? "" : " to " + std::to_string(last));
    }
    return text;
}

}  // namespace nbx
