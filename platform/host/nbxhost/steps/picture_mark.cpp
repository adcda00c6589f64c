// What a picture is drawn from, for its mark: the programs and the cache
// frames.

#include "picture_mark.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "nbxfiles/frame_file_name.h"
#include "nbxfiles/md5.h"
#include "nbxfiles/read_only.h"

namespace nbx::host {

namespace {

struct Lookup {
    uintptr_t address = 0;
    std::string identity;   // empty until the object is found
};

// The GNU build id among the notes of `info`'s note segments, in hex;
// empty where there is none.
std::string build_id(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const size_t align = ph.p_align > 4 ? size_t(ph.p_align) : 4;
        const auto pad = [align](size_t n) { return (n + align - 1) / align * align; };
        const char* at = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
        const char* const end = at + ph.p_memsz;
        while (size_t(end - at) >= sizeof(ElfW(Nhdr))) {
            ElfW(Nhdr) note;
            std::memcpy(&note, at, sizeof note);
            const char* name = at + sizeof note;
            const char* desc = name + pad(note.n_namesz);
            if (desc > end || size_t(end - desc) < note.n_descsz) break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
                note.n_descsz > 0) {
                static const char digits[] = "0123456789abcdef";
                std::string hex;
                for (size_t b = 0; b < note.n_descsz; ++b) {
                    const auto byte = static_cast<unsigned char>(desc[b]);
                    hex += digits[byte >> 4];
                    hex += digits[byte & 15];
                }
                return hex;
            }
            at = desc + pad(note.n_descsz);
        }
    }
    return std::string();
}

int find_object(dl_phdr_info* info, size_t, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum && !holds; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        holds = ph.p_type == PT_LOAD && lookup->address >= start && lookup->address - start < ph.p_memsz;
    }
    if (!holds) return 0;
    lookup->identity = build_id(info);
    if (lookup->identity.empty()) {
        // Built without an id: the code and constants as loaded, which
        // relocations leave as they are in the file.
        files::MD5 md5;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
            const char* bytes = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
            for (size_t done = 0; done < ph.p_filesz;) {
                const uint32_t n = uint32_t(std::min<size_t>(ph.p_filesz - done, size_t(1) << 30));
                md5.update(bytes + done, n);
                done += n;
            }
        }
        md5.finalize();
        lookup->identity = "loaded " + md5.hex_digest();
    }
    return 1;
}

// The bytes of the open file `fd` from where it stands, digested;
// "unreadable" where they cannot be read.
std::string bytes_digest(int fd) {
    files::MD5 md5;
    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return "unreadable";
        if (n == 0) break;
        md5.update(buffer.data(), uint32_t(n));
    }
    md5.finalize();
    return md5.hex_digest();
}

// A file's identity as a mark names it (no '@' or space in it).
std::string identity_text(const struct stat& st) {
    return std::to_string(uint64_t(st.st_dev)) + "." + std::to_string(uint64_t(st.st_ino)) + "." +
           std::to_string(int64_t(st.st_size)) + "." + std::to_string(int64_t(st.st_mtim.tv_sec)) + "." +
           std::to_string(int64_t(st.st_mtim.tv_nsec)) + "." + std::to_string(int64_t(st.st_ctim.tv_sec)) + "." +
           std::to_string(int64_t(st.st_ctim.tv_nsec));
}

// Whether the file's last change lies far enough before the clock that no
// change after now can leave it the same ctime (CacheFrameDigests).
bool settled(const struct stat& st) {
    constexpr int64_t kSettledSeconds = 2;
    timespec clock{};
    if (::clock_gettime(CLOCK_REALTIME, &clock) != 0) return false;
    const int64_t seconds = int64_t(clock.tv_sec) - int64_t(st.st_ctim.tv_sec);
    return seconds > kSettledSeconds || (seconds == kSettledSeconds && clock.tv_nsec >= st.st_ctim.tv_nsec);
}

// A mark's name of a frame up to its identity: the digest, "none" or
// "unreadable".
std::string digest_part(const std::string& named) { return named.substr(0, named.find('@')); }

constexpr const char* kSourcesLead = " from cache frames";

}  // namespace

uintptr_t host_code_address() { return reinterpret_cast<uintptr_t>(&find_object); }

std::string build_digest(const std::vector<uintptr_t>& code) {
    std::string identities;
    for (const uintptr_t address : code) {
        Lookup lookup{address, std::string()};
        dl_iterate_phdr(&find_object, &lookup);
        identities += (lookup.identity.empty() ? std::string("unknown") : lookup.identity) + "\n";
    }
    return files::md5_hex(identities);
}

std::string CacheFrameDigests::of(const std::string& folder, Int32 frame) { return now(folder, frame, std::string()); }

bool CacheFrameDigests::holds(const std::string& folder, Int32 frame, const std::string& recorded) {
    const std::string found = now(folder, frame, recorded);
    return found != "unreadable" && digest_part(found) == digest_part(recorded);
}

std::string CacheFrameDigests::now(const std::string& folder, Int32 frame, const std::string& recorded) {
    if (folder.empty()) return "none";
    auto listed = names_.find(folder);
    if (listed == names_.end()) {
        std::map<int32_t, std::string> names;
        for (auto& [name, number] : files::folder_frame_files(folder)) names.emplace(number, std::move(name));
        listed = names_.emplace(folder, std::move(names)).first;
    }
    const auto name = listed->second.find(frame);
    if (name == listed->second.end()) return "none";
    // The file itself is not followed where it is a link.
    struct stat st;
    const int fd = files::open_regular_to_read(folder + "/" + name->second, &st);
    if (fd < 0) return errno == ENOENT ? "none" : "unreadable";
    const std::string identity = identity_text(st);
    const size_t at = recorded.find('@');
    std::string digest;
    bool by_identity = true;
    // A recorded identity was that of a settled file: one that still has
    // it is unchanged since.
    if (at != std::string::npos && recorded.compare(at + 1, std::string::npos, identity) == 0) {
        digest = recorded.substr(0, at);
    } else if (const auto known = digests_.find(identity); known != digests_.end()) {
        digest = known->second;
    } else {
        // Settled before it is read: a change while it is read gives it
        // another identity.
        by_identity = settled(st);
        digest = bytes_digest(fd);
        if (digest == "unreadable") by_identity = false;
        if (by_identity) digests_.emplace(identity, digest);
    }
    ::close(fd);
    return by_identity ? digest + "@" + identity : digest;
}

std::string sources_text(const std::vector<PictureSource>& sources, CacheFrameDigests& digests) {
    std::string text = kSourcesLead;
    for (const PictureSource& s : sources)
        text += ' ' + std::to_string(s.frame) + ':' + digests.of(s.folder, s.frame);
    return text;
}

std::string without_identities(const std::string& sources) {
    std::string text;
    for (size_t at = 0; at < sources.size();) {
        const size_t identity = sources.find('@', at);
        if (identity == std::string::npos) return text + sources.substr(at);
        text += sources.substr(at, identity - at);
        at = sources.find(' ', identity);
        if (at == std::string::npos) break;
    }
    return text;
}

bool sources_hold(const std::string& recorded, const std::vector<std::string>& folders, CacheFrameDigests& digests) {
    const std::string lead = kSourcesLead;
    if (recorded.compare(0, lead.size(), lead) != 0) return false;
    // The frames it names, each with its container's folder now, as the
    // render names them: one for each folder, each one holding. A frame
    // that could not be read, then or now, holds nothing to keep the
    // picture to.
    std::istringstream words(recorded.substr(lead.size()));
    std::string written = lead;
    size_t named = 0;
    for (std::string word; words >> word; ++named) {
        const size_t colon = word.find(':');
        Int32 frame = 0;
        if (named >= folders.size() || colon == std::string::npos) return false;
        const auto parsed = std::from_chars(word.data(), word.data() + colon, frame);
        if (parsed.ec != std::errc() || parsed.ptr != word.data() + colon) return false;
        if (!digests.holds(folders[named], frame, word.substr(colon + 1))) return false;
        written += ' ' + std::to_string(frame) + ':' + word.substr(colon + 1);
    }
    // Written as the render writes it, word for word.
    return named == folders.size() && written == recorded;
}

}  // namespace nbx::host
