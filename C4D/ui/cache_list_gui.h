#pragma once
// The cache list's GUI in the attribute manager: the base folders, a list
// of the cache folders in the base with their sizes, and buttons that make,
// rename and delete cache folders. It edits its own copy of the value and
// reports every change to its holder.
//
// Rename and delete act on folders the scene file names, so both act only
// on a direct child of the resolved base folder: a new name must be one
// plain folder name, and the delete question shows the path it removes.
#include <boost/filesystem/path.hpp>

#include "C4D/ui/cache_list.h"
#include "c4d.h"

namespace nbx {

// Gadgets of the GUI.
constexpr Int32 CACHELIST_BASE = 1000;
constexpr Int32 CACHELIST_ALTERNATE = 1001;
constexpr Int32 CACHELIST_LIST = 1002;
constexpr Int32 CACHELIST_NEW = 1003;
constexpr Int32 CACHELIST_RENAME = 1004;
constexpr Int32 CACHELIST_DELETE = 1005;
constexpr Int32 CACHELIST_CHOOSE_BASE = 1006;
constexpr Int32 CACHELIST_CHOOSE_ALTERNATE = 1007;
constexpr Int32 CACHELIST_ALTERNATE_LABEL = 1008;

class CacheListGui : public iCustomGui {
public:
    explicit CacheListGui(const BaseContainer& settings) : iCustomGui(settings) {}
    Bool CreateLayout() override;
    Bool InitValues() override;
    Bool Command(Int32 id, const BaseContainer& msg) override;
    void CustomGuiRedraw() override;
    // Takes only cache lists.
    Bool SetData(const TriState<GeData>& tristate) override;
    TriState<GeData> GetData() override;

    // The rows again from the base folder: names and sizes, the cache
    // folder selected, the buttons enabled for a selection.
    void updateCacheList();
    const CacheList& value() const { return value_; }

private:
    Bool command(Int32 id, const BaseContainer& msg);
    void renameSelected(BaseDocument* doc);
    void deleteSelected(BaseDocument* doc);
    // The resolved base folder of the value, empty when it has none.
    boost::filesystem::path resolvedBase(BaseDocument* doc) const;
    // The first selected row's folder name, or -1 rows.
    Int32 selectedRow(std::string* name);

    SimpleListView view_;
    CacheList value_;
};

// The sum of the sizes of a folder's regular files (not recursive).
uint64_t sum_file_sizes(const boost::filesystem::path& folder);

}  // namespace nbx
