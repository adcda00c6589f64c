#pragma once
// The value of a container's cache-location parameter (custom data type
// 1024587): a base folder, the container's cache folder inside it and an
// alternate base folder tried when the first gives nothing; the resolution
// and creation of the cache folder; the host data type and its
// registration with the GUI's interface class.
//
// The cache folder comes from scene files, so it must be one plain folder
// name: a value that would lead outside its base (a separator, "..", an
// absolute path) is refused with a log line and nothing is created for it.
#include <string>

#include <boost/filesystem/path.hpp>

#include "c4d.h"

namespace nbx {

constexpr Int32 CUSTOMDATATYPE_CACHE_LIST = 1024587;
constexpr Int32 CUSTOMGUI_CACHE_LIST = 1024585;

class CacheList : public CustomDataType {
public:
    boost::filesystem::path basePath;
    boost::filesystem::path alternateBasePath;
    boost::filesystem::path cacheFolder;

    // The absolute, lexically normal cache folder, or an empty path. With
    // `create`, what is missing is made and the chosen names are stored;
    // when that fails, `problem` (when given) receives the folder that
    // could not be made and the system's reason ("\"/a/b\": Not a
    // directory").
    boost::filesystem::path getCacheDir(BaseDocument* doc, bool create, bool use_alternate,
                                        std::string* problem = nullptr);
    // Points the list at a cache folder: a relative path becomes the folder
    // name, an absolute one the base (when its parent differs) and the name.
    void setCacheDir(BaseDocument* doc, const boost::filesystem::path& path);
    // A different base (after lexical normalisation) empties the folder.
    void setBasePath(const boost::filesystem::path& path);

    // basePath, then alternateBasePath, then cacheFolder, as paths; the first
    // difference decides (-1, 0 or 1).
    static int compare(const CacheList& a, const CacheList& b);
};

class CacheListDataType : public CustomDataTypeClass {
public:
    Int32 GetId() override { return CUSTOMDATATYPE_CACHE_LIST; }
    CustomDataType* AllocData() override { return new CacheList(); }
    void FreeData(CustomDataType* data) override { delete static_cast<CacheList*>(data); }
    Bool CopyData(const CustomDataType* src, CustomDataType* dst, AliasTrans* aliastrans) override;
    Int32 Compare(const CustomDataType* d1, const CustomDataType* d2) override;
    // Stored as three strings: base, folder and (disk level 1) alternate base.
    Bool WriteData(const CustomDataType* data, HyperFile* hf) override;
    Bool ReadData(CustomDataType* data, HyperFile* hf, Int32 level) override;
    const Char* GetResourceSym() override { return "NBX_CACHE_LIST"; }
    void GetDefaultProperties(BaseContainer& data) override;
};

// The process-wide data type class (registered once with the host).
CacheListDataType& cache_list_data_type();

// The interface class of the cache list's GUI.
class CacheListGuiData : public CustomGuiData {
public:
    Int32 GetId() override { return CUSTOMGUI_CACHE_LIST; }
    iCustomGui* Alloc(const BaseContainer& settings) override;
    void Free(iCustomGui* gui) override;
    const Char* GetResourceSym() override { return "NBX_CACHE_LIST"; }
    Int32 GetResourceDataType(const Int32*& table) override;
};

// Installs the GUI's library (1024585), registers the data type (disk
// level 1) and then the GUI's interface class; stops at the first failure.
bool register_cache_list_gui();

// The folder a document's relative cache paths are resolved against: the
// document's folder (made absolute), else the cache root of the preferences.
boost::filesystem::path document_folder(BaseDocument* doc);
// One plain folder name: no root, one element, not "." or "..".
bool is_plain_folder_name(const boost::filesystem::path& p);
boost::filesystem::path default_cache_root();

}  // namespace nbx
