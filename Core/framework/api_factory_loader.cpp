/*
 * Finds the sibling library's export at run time and sends interface hashes to it. The atomic
 * api_factory first points at load_and_forward, which tries the modules already loaded and then
 * the library file; a successful bind swaps in the export, so later calls reach it directly. Both
 * binding routes take the same mutex, check again whether another thread has bound, and accept
 * only files of the plug-in's own folder. While nothing is bound, each call repeats the search.
 */
#include "Core/framework/api_factory_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <mutex>
#include <sstream>
#include <vector>

#include "nbxfiles/read_only.h"

namespace nbx {

namespace {

constexpr const char* kExportName = "_korvex_api_factory";
constexpr const char* kLibraryName = "quellar.so";

void* load_and_forward(uint64_t hash);

// Serialises binding attempts; constant-initialised, so it exists before
// any code of the library runs.
std::mutex g_bind_mutex;
// The provider's library, kept loaded once bound.
void* g_library = nullptr;

// There is no separate flag: being unbound means that the pointer still holds the trampoline.
bool bound() { return api_factory.load(std::memory_order_acquire) != &load_and_forward; }

// Must run without g_bind_mutex, since both binding routes lock it themselves and it is not
// recursive. The request that triggers the binding is forwarded too, not lost.
void* load_and_forward(uint64_t hash) {
    if (!ApiFactoryLoader::scan_loaded_modules() &&
        !ApiFactoryLoader::load_library(ApiFactoryLoader::library_path()))
        return nullptr;
    const ApiFactoryFunction f = api_factory.load(std::memory_order_acquire);
    // Calling the trampoline from here would recurse without end, hence the comparison.
    return f == &load_and_forward ? nullptr : f(hash);
}

void report_load_failure(const std::string& path, const std::string& reason) {
    std::fprintf(stderr, "Failed to load '%s': %s\n", path.c_str(), reason.c_str());
    std::fflush(stderr);
}

std::string dl_error_text() {
    const char* e = dlerror();
    // dlerror gives null when no error is pending, and a std::string must not be built from null.
    return e ? e : "unknown error";
}

// "/opt/nbx/a.so" gives "/opt/nbx"; a name without a slash, or a file directly under "/", gives an
// empty string.
std::string parent_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The absolute, link-free form of a path; empty when it does not exist.
std::string real_path(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// The file mapped at `address`, from the process's own map list, which names
// every file by its absolute path.
std::string mapped_file(const void* address) {
    std::string text;
    (void)nbx::files::read_whole("/proc/self/maps", &text);
    std::istringstream maps(text);
    const auto a = reinterpret_cast<uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::string range, perms, offset, device, inode, path;
        in >> range >> perms >> offset >> device >> inode;
        // Takes the rest of the line after the padding, so a path containing spaces stays whole.
        std::getline(in >> std::ws, path);
        const size_t dash = range.find('-');
        // Anonymous mappings have no path, and entries such as [heap] or [stack] do not start with
        // a slash.
        if (dash == std::string::npos || path.empty() || path[0] != '/') continue;
        const uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
        const uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        // The end is exclusive: for "7f10000-7f12000" the address 0x7f11fff matches and 0x7f12000
        // does not.
        if (a >= lo && a < hi) return path;
    }
    return {};
}

int collect_module_name(struct dl_phdr_info* info, size_t, void* names) {
    // The program itself has no name here; it is not the plug-in's folder's.
    if (info->dlpi_name && info->dlpi_name[0])
        static_cast<std::vector<std::string>*>(names)->push_back(info->dlpi_name);
    // Zero keeps dl_iterate_phdr going; any other value would end the walk.
    return 0;
}

// Called with g_bind_mutex held. The release store pairs with the acquire loads of api_factory, so
// a thread that sees the export also sees what was written before it.
void bind(void* library, void* symbol) {
    g_library = library;
    api_factory.store(reinterpret_cast<ApiFactoryFunction>(symbol), std::memory_order_release);
}

}  // namespace

std::atomic<ApiFactoryFunction> api_factory{&load_and_forward};

// `limit` is a position, not a count: the defaults read name[1] to name[63] at most. Sign
// extension matters for bytes from 0x80 up: 0x80 enters the xor as 0xffffffffffffff80 and flips
// the upper bits as well.
uint64_t fnv1_hash(const char* name, size_t limit, size_t start, uint64_t basis) {
    uint64_t hash = basis;
    for (size_t i = start; i < limit && name[i] != 0; ++i)
        hash = (hash * 0x100000001b3ull) ^
               static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(name[i])));
    return hash;
}

void* call_api_factory(uint64_t hash) { return api_factory.load(std::memory_order_acquire)(hash); }

std::string ApiFactoryLoader::plugin_folder() {
    // The address of any function in this library would do; it only identifies the file that
    // contains it.
    const void* self = reinterpret_cast<const void*>(&fnv1_hash);
    Dl_info info{};
    std::string file;
    if (dladdr(self, &info) && info.dli_fname && info.dli_fname[0] == '/') file = info.dli_fname;
    // A relative name is relative to a working folder that may have changed
    // since the load: the map list says where the file really is.
    if (file.empty()) file = mapped_file(self);
    return file.empty() ? std::string() : real_path(parent_of(file));
}

std::string ApiFactoryLoader::library_path() {
    const std::string folder = plugin_folder();
    return folder.empty() ? std::string() : folder + "/" + kLibraryName;
}

bool ApiFactoryLoader::scan_loaded_modules() {
    std::lock_guard<std::mutex> lock(g_bind_mutex);
    if (bound()) return true;
    const std::string folder = plugin_folder();
    if (folder.empty()) return false;
    std::vector<std::string> names;
    dl_iterate_phdr(&collect_module_name, &names);
    for (const std::string& name : names) {
        // Links are resolved first, so a module linked into the folder from elsewhere is judged by
        // where its target lies.
        const std::string file = real_path(name);
        if (file.empty() || parent_of(file) != folder) continue;
        // RTLD_NOLOAD loads nothing; it returns a handle only for a module already present, and
        // that handle counts as a reference. The dlclose below gives it back on a mismatch, while
        // a bound library keeps it.
        void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!library) continue;
        void* symbol = dlsym(library, kExportName);
        if (symbol && symbol != reinterpret_cast<void*>(&load_and_forward)) {
            bind(library, symbol);
            return true;
        }
        dlclose(library);
    }
    return false;
}

bool ApiFactoryLoader::load_library(const std::string& path) {
    if (path.empty()) return false;
    std::lock_guard<std::mutex> lock(g_bind_mutex);
    // Another thread may have bound a provider after the caller's scan let go of the mutex.
    if (bound()) return true;
    const std::string folder = plugin_folder();
    // The parent is compared in resolved form: with the folder "/opt/nbx", the path
    // "/opt/nbx/../other/quellar.so" resolves to "/opt/other" and is refused.
    if (path[0] != '/' || folder.empty() || real_path(parent_of(path)) != folder) {
        report_load_failure(path, "not a file of the plug-in's own folder");
        return false;
    }
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        report_load_failure(path, dl_error_text());
        return false;
    }
    // Clears any older error, so that the text reported below belongs to this dlsym call.
    dlerror();
    void* symbol = dlsym(library, kExportName);
    if (!symbol) {
        // The text is fetched before dlclose, which could replace it.
        report_load_failure(path, dl_error_text());
        dlclose(library);
        return false;
    }
    if (symbol == reinterpret_cast<void*>(&load_and_forward)) {
        dlclose(library);
        return false;
    }
    bind(library, symbol);
    return true;
}

}  // namespace nbx
