/*
 * Predicts the disk space and memory a refinement run needs and words the console lines shown
 * before it starts. The disk figure scales the measured bytes of the source's files, while the
 * memory figure multiplies the largest padded field by the number of fields held. Both are worked
 * out in double and capped at the top of the unsigned 64-bit range. The text functions read no
 * files and only word the numbers passed in.
 */
#include "Core/simulation/upres/upres_estimate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "Core/io/folder/held_folder.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/math/field.h"
#include "Core/simulation/upres/upres_domain.h"
#include "Core/util/common/text_util.h"

namespace nbx {

UpresOutput estimate_upres_output(const SimulationCache& source, const std::set<int32_t>& frames, int64_t first,
                                  int64_t last, int32_t factor) {
    UpresOutput out;
    // The source's folder as a run holds it, else as the rule for links
    // reaches it: without one, no frame is measured.
    const std::shared_ptr<const HeldFolder> folder = source.reached_folder();
    for (const int32_t frame : frames) {
        if (frame < first || frame > last) continue;
        // The frame is counted before its file is looked at, so a missing folder or file lowers
        // the bytes but not the frame count.
        ++out.frames;
        if (!folder) continue;
        const FileAt at = file_at(*folder, source.frame_path(frame));
        struct stat st;
        // The frame files are the folder's own: a link is not measured.
        if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            out.source_bytes += uint64_t(st.st_size);
    }
    const double cube = double(factor) * double(factor) * double(factor);
    const double bytes = double(out.source_bytes) * cube;
    // Converting a double beyond the range of uint64_t is undefined, so anything from 1.8e19, just
    // under 2 to the 64th, becomes UINT64_MAX.
    out.bytes = bytes >= 1.8e19 ? UINT64_MAX : uint64_t(bytes);
    return out;
}

uint64_t upres_memory_bound(const SimulationCache& source, const std::set<int32_t>& frames, int64_t first,
                            int64_t last, int32_t factor, const IntBox& container, const WorkspaceFields& fields,
                            uint64_t frames_written, uint64_t frames_read) {
    CellCounts domain;
    uint64_t channels = 0;
    for (const int32_t frame : frames) {
        // The upres of frame n refines source frame n + 1.
        if (frame < first || frame > last + 1) continue;
        const std::unique_ptr<SimulationCacheFrame> headers = read_frame_headers(source, source.frame_path(frame));
        CellCounts n = CellCounts::of(container);
        if (headers) {
            channels = std::max<uint64_t>(channels, headers->channels().size());
            // The source frame's cells at the factor, and the cell the first
            // emission grows the domain by on each side: the fine box of the
            // source box with the emitters its run took in.
            const CellCounts coarse = CellCounts::of(headers->bbox());
            // A coarse count of 50 at factor 2 gives 102; an axis without cells stays at 0 instead
            // of gaining the two extra cells.
            const auto fine = [factor](int64_t c) { return c == 0 ? 0 : c * factor + 2; };
            n = {fine(coarse.x), fine(coarse.y), fine(coarse.z)};
        }
        // The maximum is taken per axis, so the result can exceed each single frame: 100 x 20 x 20
        // and 20 x 100 x 20 give 100 x 100 x 20.
        domain = {std::max(domain.x, n.x), std::max(domain.y, n.y), std::max(domain.z, n.z)};
    }
    const CellCounts cells = padded_field_cells(domain);
    constexpr int64_t row = FieldPitch<float>::multiple;
    // Four bytes per float, with x rounded up to the pitch multiple: at a multiple of 16, 50 cells
    // would take 64.
    const double field = 4.0 * double((cells.x + row - 1) / row * row) * double(cells.y) * double(cells.z);
    // With 20 working fields, 4 stored ones for 2 written frames and 7 channels for 2 read frames,
    // this is 20 + 8 + 14 = 42 fields.
    const double count = double(fields.working) + double(fields.stored) * double(frames_written) +
                         double(channels) * double(frames_read);
    const double bytes = field * count;
    return bytes >= 1.8e19 ? UINT64_MAX : uint64_t(bytes);
}

std::string upres_late_start_text(int64_t range_first, int64_t source_first) {
    if (range_first <= source_first) return std::string();
    const std::string at = std::to_string(range_first);
    return "Upres: the container's time range starts at frame " + at + ", after the source's first frame " +
           std::to_string(source_first) + ": the upres simulates from an empty volume at frame " + at +
           ", so its frames hold only what the emitters give off from then on, not the smoke and fire the source " +
           "has by then (a young flame where the source's has grown). To refine the whole shot, start the time " +
           "range at frame " + std::to_string(source_first) + ".";
}

std::string upres_output_text(const UpresOutput& out, int32_t factor, const std::string& folder,
                              uint64_t memory_bytes, int64_t free_bytes) {
    // Widened first so that the cube is taken in 64 bits; factor 3 gives 27.
    const int64_t cells = int64_t(factor) * factor * factor;
    std::string text = "Upres: " + std::to_string(out.frames) + (out.frames == 1 ? " frame" : " frames") +
                       ", refined " + std::to_string(factor) + " times finer, go to " + folder + ": up to about " +
                       format_si(out.bytes, "B", 2) + " on disk (" + std::to_string(cells) + " times the " +
                       format_si(out.source_bytes, "B", 2) + " of the source frames) and up to " +
                       format_si(memory_bytes, "B", 2) + " of fields in memory";
    // The sign is tested before the casts below, which would turn a negative value into an
    // enormous amount of free space.
    if (free_bytes >= 0) {
        text += "; the disk has " + format_si(uint64_t(free_bytes), "B", 2) + " free";
        // Only the disk bytes are weighed here, and exactly enough space gives no warning.
        if (uint64_t(free_bytes) < out.bytes) text += ", too little for them: refine a shorter range or free space";
    }
    return text;
}

}  // namespace nbx
