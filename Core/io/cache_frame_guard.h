#pragma once
// The element the frame caches hold: one SimulationCacheFrame that loads
// from its file (asking a render server for the file when it is not on the
// local disk), saves, and answers as a field set that stays safe to ask when
// the frame could not be loaded.
//
// load() and save() run under the entry's exclusive hold; the field-set
// queries, is_loaded, has_field and value_range under shared holds on many
// threads at once.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Core/io/frame_handle.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/math/field_set.h"

namespace nbx {

// Fetches frame files that are not on the local disk (from a render server).
class CacheFileServer {
public:
    virtual ~CacheFileServer() = default;
    // On true, `local` names a readable copy of the frame file `remote`.
    // Called on the thread that loads the frame.
    virtual bool fetch(const boost::filesystem::path& remote, boost::filesystem::path& local) = 0;
};

class CacheFrameGuard : public seqcache::Element, public FieldSet {
public:
    // A new, unloaded frame for the path, reached through the folder when
    // one is given.
    CacheFrameGuard(int32_t number, const boost::filesystem::path& path, int codec,
                    std::shared_ptr<CacheFileServer> server,
                    std::shared_ptr<const HeldFolder> folder = nullptr);
    // Wraps a frame made elsewhere (a stored state read outside any cache).
    CacheFrameGuard(int32_t number, std::shared_ptr<SimulationCacheFrame> frame);

    // ---- seqcache::Element ------------------------------------------------------
    // Never throws; afterwards the guard is loaded or not. A frame whose
    // file is not listed whole stays unloaded; frame()->read_failure()
    // says why, for the one that tells the user (nothing is logged here).
    void load() override;
    // Throws Exception "Failed to write <path>" when nothing was written.
    void save() override;
    bool evictable() override;
    int64_t memory_bytes() override;

    bool is_loaded() const;
    bool has_field(const std::string& name) const;
    // 0 and 0 unless the channel holds values; then its smallest and largest
    // cell value.
    void value_range(float& minimum, float& maximum, const std::string& name);
    std::shared_ptr<SimulationCacheFrame> frame() const { return frame_; }

    // ---- FieldSet: the frame's answers when loaded, else neutral ones -------------
    MField get_field(const std::string& name) override;
    double voxel_size() override;
    IntBox bbox() override;
    double time_seconds() override;
    double frame_duration() override;
    FrameTime frame_time() override;

private:
    std::shared_ptr<SimulationCacheFrame> frame_;
    std::shared_ptr<CacheFileServer> server_;
};

}  // namespace nbx
