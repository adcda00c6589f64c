/*
 * Implements the host data type for a container's cache location and registers it together with
 * its GUI interface. The host creates, copies, compares, saves and loads CacheList values through
 * CacheListDataType. Setting the base folder through setBasePath keeps the cache folder only while
 * the base stays lexically the same, whereas compare takes the paths as written.
 */
#include "C4D/cache_list.h"

namespace nbx {

namespace fs = boost::filesystem;

void CacheList::setBasePath(CacheList& list, const fs::path& path) {
    // Spelling alone is no change: a/./b and a/b normalise alike and keep cacheFolder. The disk is
    // not consulted.
    if (path.lexically_normal() != list.basePath.lexically_normal()) list.cacheFolder.clear();
    list.basePath = path;
}

int CacheList::compare(const CacheList& a, const CacheList& b) {
    for (auto [x, y] : {std::pair{&a.basePath, &b.basePath}, std::pair{&a.alternateBasePath, &b.alternateBasePath},
                        std::pair{&a.cacheFolder, &b.cacheFolder}}) {
        const int c = x->compare(*y);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

CustomDataType* CacheListDataType::AllocData() { return new CacheList(); }

void CacheListDataType::FreeData(CustomDataType* data) { delete static_cast<CacheList*>(data); }

Bool CacheListDataType::CopyData(const CustomDataType* src, CustomDataType* dst, AliasTrans*) {
    if (!src || !dst) return false;
    *static_cast<CacheList*>(dst) = *static_cast<const CacheList*>(src);
    return true;
}

Int32 CacheListDataType::Compare(const CustomDataType* d1, const CustomDataType* d2) {
    return CacheList::compare(*static_cast<const CacheList*>(d1), *static_cast<const CacheList*>(d2));
}

// Paths are stored as UTF-8 host strings both ways, so folder names
// outside ASCII survive.
Bool CacheListDataType::WriteData(const CustomDataType* data, HyperFile* hf) {
    // ReadData takes the strings back in this order, so the two must change together, with a
    // higher disk level for any string added.
    const auto* list = static_cast<const CacheList*>(data);
    return hf->WriteString(String(list->basePath.string())) && hf->WriteString(String(list->cacheFolder.string())) &&
           hf->WriteString(String(list->alternateBasePath.string()));
}

Bool CacheListDataType::ReadData(CustomDataType* data, HyperFile* hf, Int32 level) {
    auto* list = static_cast<CacheList*>(data);
    String base, folder, alternate;
    if (!hf->ReadString(&base)) return false;
    // setBasePath may empty cacheFolder, so the stored folder is assigned after it; the other way
    // round, a changed base would wipe the folder just read.
    CacheList::setBasePath(*list, fs::path(base.Utf8()));
    if (!hf->ReadString(&folder)) return false;
    list->cacheFolder = fs::path(folder.Utf8());
    if (level > 0) {
        if (!hf->ReadString(&alternate)) return false;
        list->alternateBasePath = fs::path(alternate.Utf8());
    }
    return true;
}

void CacheListDataType::GetDefaultProperties(BaseContainer& data) {
    data.SetInt32(DESC_CUSTOMGUI, kCacheListGuiId);
    data.SetInt32(DESC_ANIMATE, 0);
}

iCustomGui* CacheListGuiData::Alloc(const BaseContainer&) { return nullptr; }

void CacheListGuiData::Free(iCustomGui*) {}

Int32 CacheListGuiData::GetResourceDataType(const Int32*& table) {
    static const Int32 types[] = {kCacheListDataTypeId};
    // The table is static because the caller reads it after this returns; the result is its
    // length.
    table = types;
    return 1;
}

bool register_cache_list_gui() {
    // Both objects are static since the host is handed their addresses and uses them after this
    // function returns.
    static CustomGuiLib library;
    static CacheListDataType data_type;
    InitCustomGuiLib(&library);
    if (!InstallLibrary(kCacheListGuiId, &library, 1000, sizeof library)) return false;
    if (!RegisterCustomDataTypePlugin(String("NBX_CACHE_LIST"), CUSTOMDATATYPE_INFO_STANDARD, &data_type, 1))
        return false;
    return RegisterCustomGuiPlugin(String("NBX_CACHE_LIST_GUI"), 0, new CacheListGuiData());
}

}  // namespace nbx
