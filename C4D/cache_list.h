#pragma once
// The value of a container's cache location (container parameter 1161):
// a base folder, the container's cache folder inside it, and an alternate
// base folder; its host data type and its registration with the GUI's
// interface class.

#include <boost/filesystem/path.hpp>

#include "c4d.h"

namespace nbx {

constexpr Int32 kCacheListDataTypeId = 1024587;
constexpr Int32 kCacheListGuiId = 1024585;

class CacheList : public CustomDataType {
public:
    boost::filesystem::path basePath;
    boost::filesystem::path alternateBasePath;
    boost::filesystem::path cacheFolder;

    // Sets basePath; a base that differs after lexical normalisation empties
    // cacheFolder first.
    static void setBasePath(CacheList& list, const boost::filesystem::path& path);
    // basePath, then alternateBasePath, then cacheFolder, as paths; the first
    // difference decides (-1, 0 or 1).
    static int compare(const CacheList& a, const CacheList& b);
};

class CacheListDataType : public CustomDataTypeClass {
public:
    Int32 GetId() override { return kCacheListDataTypeId; }
    CustomDataType* AllocData() override;
    void FreeData(CustomDataType* data) override;
    Bool CopyData(const CustomDataType* src, CustomDataType* dst, AliasTrans* aliastrans) override;
    Int32 Compare(const CustomDataType* d1, const CustomDataType* d2) override;
    // Three strings: basePath, cacheFolder, alternateBasePath (the third
    // only read at disk level 1 and above).
    Bool WriteData(const CustomDataType* data, HyperFile* hf) override;
    Bool ReadData(CustomDataType* data, HyperFile* hf, Int32 level) override;
    const Char* GetResourceSym() override { return "NBX_CACHE_LIST"; }
    void GetDefaultProperties(BaseContainer& data) override;
};

// The interface class of the cache list's GUI.
class CacheListGuiData : public CustomGuiData {
public:
    Int32 GetId() override { return kCacheListGuiId; }
    // The GUI itself comes with the host's custom GUIs; until then none is made.
    iCustomGui* Alloc(const BaseContainer& settings) override;
    void Free(iCustomGui* gui) override;
    const Char* GetResourceSym() override { return "NBX_CACHE_LIST"; }
    Int32 GetResourceDataType(const Int32*& table) override;
};

// Installs the GUI's library (1024585), registers the data type (disk
// level 1) and then the GUI's interface class; stops at the first failure.
bool register_cache_list_gui();

}  // namespace nbx
