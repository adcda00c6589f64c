/*
 * Turns a RunRecord into lines of text and back, keeps that text in the run's cache folder, and
 * words the differences between two records. text() embeds digest() and closes with an md5 of all
 * lines before it; parse() checks that closing line first, then rebuilds the items and compares
 * the inner digest with one computed from them. A record under the earlier heading goes to a
 * parser of its own with its own digest rule. The remaining functions carry a digest through a
 * matrix of doubles and fold frame numbers into runs.
 */
#include "Core/simulation/pipeline/run_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <sstream>
#include <utility>

#include "Core/io/folder/held_folder.h"
#include "Core/util/system/replace_file.h"
#include "nbxfiles/md5.h"
#include "nbxfiles/read_only.h"

namespace nbx {

namespace {

// parse() compares the heading exactly and picks the parser by it, so a change to the line format
// needs a new heading, or older records would be refused or misread.
constexpr const char* kHeading = "nimbrel run record 2";
// An earlier version's record: the container's settings only.
constexpr const char* kEarlierHeading = "nimbrel run record 1";
// The last line: the digest of every line before it.
const std::string kWholeKey = "whole ";
// A record is some kilobytes (a digest stands for every large value);
// anything far larger is no record of ours.
constexpr size_t kMostBytes = 1 << 22;

// A field of a line: names and values may hold anything a user typed
// (an object named with a tab or a line break), so the characters that
// end fields and lines are escaped.
std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The backslash has to be escaped as well: otherwise a name holding a backslash followed
        // by the letter t would read back as a tab.
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// The text `escaped` made; none for a text it cannot have made.
std::optional<std::string> unescaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // escaped() leaves no raw tab, so one found here means the line has more fields than its
        // kind allows.
        if (text[i] == '\t') return std::nullopt;
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

// Splits before anything is unescaped, so a tab inside a name, still written as a backslash and a
// t, does not divide it. Empty fields are kept: two tabs give three fields even with nothing
// between them, which lets callers check the count.
std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at = text.find('\t'); at != std::string::npos; at = text.find('\t', from)) {
        out.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    out.push_back(text.substr(from));
    return out;
}

// The whole word has to be the number: "12x" stops at the x and fails, as do an empty word and a
// value beyond 64 bits.
bool read_int(const std::string& word, int64_t* v) {
    const auto r = std::from_chars(word.data(), word.data() + word.size(), *v);
    return r.ec == std::errc() && r.ptr == word.data() + word.size();
}

// The words after "range": its first and its last frame.
bool read_range(const std::string& words, RunRecord& r) {
    // For "0 90" the split gives 0 and 90. With a third word the second part would be "90 5",
    // which read_int refuses.
    const size_t at = words.find(' ');
    return at != std::string::npos && read_int(words.substr(0, at), &r.first) &&
           read_int(words.substr(at + 1), &r.last);
}

// Both the stored text and the digest use this line, so any change to its form changes the digest
// of records already written, and they would no longer parse.
std::string entry_line(const SettingText& s) {
    return std::string(s.digest ? "sum " : "setting ") + std::to_string(s.id) + "\t" + escaped(s.name) + "\t" +
           escaped(s.value) + "\n";
}

// What the digest covers: everything the run reads, in its order.
std::string read_lines(const RunRecord& r) {
    // The escaping matters for the digest too: a key holding a raw line break could otherwise
    // produce the same text as a key followed by an entry, and two different records would share a
    // digest.
    std::string text = "first " + std::to_string(r.first) + "\n";
    for (const RecordItem& item : r.items) {
        text += "item " + escaped(item.key) + "\n";
        for (const SettingText& s : item.entries) text += entry_line(s);
    }
    return text;
}

// A line of either format's "<key> <rest>"; the range (once) and the
// digest, which both formats hold, are read here into `r` and `digest`.
enum class HeadLine { read, other, bad };
// Splits at the first space only, so `rest` may hold more of them; a line with no space, an empty
// one included, is bad. For `other` the caller goes on with `key` and `rest`.
HeadLine read_head_line(const std::string& line, std::string* key, std::string* rest, RunRecord& r,
                        std::string* digest, bool* range) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) return HeadLine::bad;
    *key = line.substr(0, space);
    *rest = line.substr(space + 1);
    if (*key == "range") {
        // `range` refuses a second range line here and tells the parsers at their end whether one
        // came at all.
        if (*range || !read_range(*rest, r)) return HeadLine::bad;
        *range = true;
        return HeadLine::read;
    }
    if (*key == "digest") {
        *digest = *rest;
        return HeadLine::read;
    }
    return HeadLine::other;
}

// Starts on the line after the heading, which parse() has already taken from the stream. Values of
// this format are not escaped and are taken as they stand.
std::optional<RunRecord> parse_earlier(std::istringstream& in) {
    RunRecord r;
    r.earlier = true;
    RecordItem settings{"settings", "", "", {}};
    // Its digest is of its settings' lines as they stand.
    std::string digest, line, settings_lines, key, rest;
    bool range = false;
    while (std::getline(in, line)) {
        const HeadLine head = read_head_line(line, &key, &rest, r, &digest, &range);
        if (head == HeadLine::bad) return std::nullopt;
        if (head == HeadLine::read) continue;
        if (key == "changed") {
            r.changed = rest;
        } else if (key == "setting") {
            // Split at the first two spaces: "1005 NAME 40 50" gives the id 1005, the name NAME
            // and the value "40 50". The entry is then named "1005 NAME", so a change shows the
            // number as well.
            const size_t a = rest.find(' ');
            const size_t b = a == std::string::npos ? a : rest.find(' ', a + 1);
            int64_t id = 0;
            if (b == std::string::npos || !read_int(rest.substr(0, a), &id)) return std::nullopt;
            const std::string name = rest.substr(a + 1, b - a - 1);
            settings_lines += line + "\n";
            settings.entries.push_back(
                SettingText{static_cast<int32_t>(id), std::to_string(id) + " " + name, rest.substr(b + 1)});
        } else {
            return std::nullopt;
        }
    }
    // The md5 is of the setting lines as read, each with its line break put back.
    // RunRecord::digest() cannot stand in for it, since that also covers the first frame and the
    // item's key.
    if (!range || digest != files::md5_hex(settings_lines)) return std::nullopt;
    r.items.push_back(std::move(settings));
    return r;
}

// A value as a change shows it.
std::string shown(const SettingText* s) { return s ? s->value : std::string("none"); }

}  // namespace

std::string RunRecord::digest() const { return files::md5_hex(read_lines(*this)); }

std::string RunRecord::text() const {
    std::string text = std::string(kHeading) + "\n";
    text += "range " + std::to_string(first) + " " + std::to_string(last) + "\n";
    text += "digest " + digest() + "\n";
    // The two notes are written only when they hold something; parse() leaves a missing one empty,
    // so the record comes back the same.
    if (!changed.empty()) text += "changed " + escaped(changed) + "\n";
    if (!accepted.empty()) text += "accepted " + escaped(accepted) + "\n";
    for (const RecordItem& item : items) {
        text += "item " + escaped(item.key) + "\t" + escaped(item.label) + "\t" + escaped(item.subject) + "\n";
        for (const SettingText& s : item.entries) text += entry_line(s);
    }
    // What the digest leaves out (the names, the note of changes) is a
    // record's all the same: its last line covers every line before it.
    return text + kWholeKey + files::md5_hex(text) + "\n";
}

std::optional<RunRecord> RunRecord::parse(const std::string& whole) {
    std::string line;
    {
        // The earlier heading is looked for before the closing line, because parse_earlier knows
        // no such line and refuses its key.
        std::istringstream in(whole);
        if (std::getline(in, line) && line == kEarlierHeading) return parse_earlier(in);
    }
    // The last match has to begin a line, and from there the text must be exactly the key, the md5
    // of everything before it and one line break. A file cut short or with anything added after
    // its end therefore gives no record.
    const size_t last = whole.rfind(kWholeKey);
    if (last == std::string::npos || (last > 0 && whole[last - 1] != '\n') ||
        whole.compare(last, std::string::npos, kWholeKey + files::md5_hex(whole.substr(0, last)) + "\n") != 0)
        return std::nullopt;
    std::istringstream in(whole.substr(0, last));
    if (!std::getline(in, line) || line != kHeading) return std::nullopt;
    RunRecord r;
    std::string digest, key, rest;
    bool range = false;
    while (std::getline(in, line)) {
        const HeadLine head = read_head_line(line, &key, &rest, r, &digest, &range);
        if (head == HeadLine::bad) return std::nullopt;
        if (head == HeadLine::read) continue;
        if (key == "changed") {
            const std::optional<std::string> changed = unescaped(rest);
            if (!changed) return std::nullopt;
            r.changed = *changed;
        } else if (key == "accepted") {
            const std::optional<std::string> accepted = unescaped(rest);
            if (!accepted) return std::nullopt;
            r.accepted = *accepted;
        } else if (key == "item") {
            const std::vector<std::string> f = fields(rest);
            // An empty label or subject still has its tab, so an item line has three fields
            // whatever they hold.
            if (f.size() != 3) return std::nullopt;
            RecordItem item;
            for (const auto& [to, from] : {std::pair{&item.key, &f[0]}, {&item.label, &f[1]}, {&item.subject, &f[2]}}) {
                const std::optional<std::string> v = unescaped(*from);
                if (!v) return std::nullopt;
                *to = *v;
            }
            r.items.push_back(std::move(item));
        } else if (key == "setting" || key == "sum") {
            const std::vector<std::string> f = fields(rest);
            int64_t id = 0;
            // Entries belong to the item line above them, so one that comes before any item is
            // refused. The id is read in 64 bits and checked against the 32-bit range before it is
            // narrowed.
            if (r.items.empty() || f.size() != 3 || !read_int(f[0], &id) || id < INT32_MIN || id > INT32_MAX)
                return std::nullopt;
            const std::optional<std::string> name = unescaped(f[1]), value = unescaped(f[2]);
            if (!name || !value) return std::nullopt;
            r.items.back().entries.push_back(SettingText{static_cast<int32_t>(id), *name, *value, key == "sum"});
        } else {
            return std::nullopt;
        }
    }
    // Computed from the rebuilt record rather than from the lines read, so this also shows that
    // parsing kept everything the digest covers. A record without a digest line fails here as
    // well, as an empty text is no md5.
    if (!range || digest != r.digest()) return std::nullopt;
    return r;
}

std::optional<RunRecord> read_run_record(const HeldFolder& folder, bool* present) {
    if (present) *present = false;
    const FileAt at = file_at(folder, kRunRecordFileName);
    struct stat st;
    // Looks at the name itself and not at what a link points to, so even a link to nothing counts
    // as present. A caller can thus tell an empty place from something that does not read as a
    // record.
    if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (present) *present = true;
    // Only the running user's own file is a record a run of theirs wrote:
    // another user's, planted in a folder others may write, would decide
    // which frames a continue replaces.
    const int fd = files::open_to_read_at(at.dir, at.name, files::LastName::keep, files::Wait::never);
    if (fd < 0) return std::nullopt;
    std::string text;
    // Type, owner and size are asked of the open descriptor, so they describe the very file that
    // is read, whatever happens to its name meanwhile. A failed check leaves the text empty and a
    // failed read clears what it had; parse() returns none for an empty text.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        static_cast<size_t>(st.st_size) <= kMostBytes && !files::read_rest(fd, &text))
        text.clear();
    ::close(fd);
    return RunRecord::parse(text);
}

bool write_run_record(const HeldFolder& folder, const RunRecord& record, const files::SourceAccess& scene) {
    const FileAt at = file_at(folder, kRunRecordFileName);
    return write_replacement_at(at.dir, at.name, record.text(), files::copy_access(scene));
}

std::string settings_changes(const std::vector<SettingText>& was, const std::vector<SettingText>& now,
                             const std::string& label, const std::string& subject) {
    // Pairs the entries of both lists by id and then name, and the changes come out in that order
    // whatever the order of the lists. The pointers lead into `was` and `now`, so neither may
    // change while the map is in use.
    std::map<std::pair<int32_t, std::string>, std::pair<const SettingText*, const SettingText*>> entries;
    for (const SettingText& s : was) entries[{s.id, s.name}].first = &s;
    for (const SettingText& s : now) entries[{s.id, s.name}].second = &s;
    std::string text;
    for (const auto& [key, pair] : entries) {
        const auto [a, b] = pair;
        // The digest flag is compared too: a value that went from plain text to a digest is a
        // change even if the texts were equal.
        if (a && b && a->value == b->value && a->digest == b->digest) continue;
        const std::string& name = key.second;
        // Data too large to show is only said to have changed.
        const bool digest = (a && a->digest) || (b && b->digest);
        const std::string change =
            digest ? name + " of " + (subject.empty() ? label : subject) + (!a ? " added" : !b ? " gone" : " changed")
                   : (label.empty() ? "" : label + ": ") + name + " " + shown(a) + " \u2192 " + shown(b);
        text += (text.empty() ? "" : "; ") + change;
    }
    return text;
}

std::string record_changes(const RunRecord& was, const RunRecord& now) {
    std::string text;
    const auto add = [&text](const std::string& change) {
        if (!change.empty()) text += (text.empty() ? "" : "; ") + change;
    };
    // The first frame is kept apart from what the run reads, as a number.
    if (was.first != now.first)
        add("the range's first frame " + std::to_string(was.first) + " \u2192 " + std::to_string(now.first));
    // Each item found again is taken out of this map, so what stays in it is gone from the new
    // record. The last loop walks the old record instead of the map to tell those in the order the
    // run read them.
    std::map<std::string, const RecordItem*> before;
    for (const RecordItem& item : was.items) before[item.key] = &item;
    const auto named = [](const RecordItem& item) { return item.label.empty() ? item.key : item.label; };
    for (const RecordItem& item : now.items) {
        const auto it = before.find(item.key);
        if (it == before.end()) {
            add(named(item) + ": added");
            continue;
        }
        // The label and subject come from the new record, so an object renamed since is told under
        // its present name.
        add(settings_changes(it->second->entries, item.entries, item.label, item.subject));
        before.erase(it);
    }
    for (const RecordItem& item : was.items)
        if (before.count(item.key)) add(named(item) + ": gone");
    return text;
}

GridMatrix digest_matrix(const std::string& digest) {
    // Takes the digits 0 to 9 and lower-case a to f: "a3" becomes 10 * 16 + 3 = 163. Entries past
    // the end of a shorter digest stay 0.
    const auto nibble = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
    GridMatrix m{};
    for (size_t i = 0; i < m.size() && 2 * i + 1 < digest.size(); ++i)
        m[i] = static_cast<double>(nibble(digest[2 * i]) * 16 + nibble(digest[2 * i + 1]));
    return m;
}

std::optional<std::string> matrix_digest(const GridMatrix& matrix) {
    static const char kHex[] = "0123456789abcdef";
    std::string digest;
    for (const double v : matrix) {
        // Written so that a NaN fails as well; the second test refuses fractions. An entry of 163
        // gives 163 >> 4 = 10, the digit a, and 163 & 15 = 3, so the pair "a3" comes back.
        if (!(v >= 0.0 && v <= 255.0) || v != std::floor(v)) return std::nullopt;
        const int byte = static_cast<int>(v);
        digest += kHex[byte >> 4];
        digest += kHex[byte & 15];
    }
    return digest;
}

std::string frame_runs_text(const std::set<int32_t>& frames) {
    std::string text;
    for (auto it = frames.begin(); it != frames.end();) {
        const int32_t first = *it;
        int32_t last = first;
        // Moves the outer loop's iterator on to the first frame that breaks the run, which is why
        // the outer loop has no step of its own. For 0, 1, 2, 3, 7 it stops at 7 with `last` at 3,
        // giving "0 to 3, 7". The sum is made in 64 bits so that the largest int32 frame does not
        // overflow.
        for (++it; it != frames.end() && int64_t(*it) == int64_t(last) + 1; ++it) last = *it;
        text += (text.empty() ? "" : ", ") + std::to_string(first) +
                (last == first ? "" : " to " + std::to_string(last));
    }
    return text;
}

}  // namespace nbx
