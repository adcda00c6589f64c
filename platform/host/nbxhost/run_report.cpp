#include "run_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "c4d.h"
#include "nbxfiles/frame_file_name.h"
#include "nbxsdk/hostapp.h"

namespace nbx::host {

namespace {

// The simulation window's gadgets: the frame text ("Frame 12/49 (1sub
// 0.08s)", "Frame 12 (...)" for an interactive run, a notice while the run
// stops after its frame), the device combo (the device the run computes
// on), the memory text ("Memory: 11.73MB", GPU figures after it), the
// grid text ("Grid: 45x67x42=...", emptied when the window's display is
// reset at the end of a run) and the start button (its label turns to
// "Stop" as a run starts and back as the display is reset: a run stopped
// before the window showed its grid ends with that).
constexpr Int32 kFrameText = 100104;
constexpr Int32 kStartButton = 100102;
constexpr Int32 kProgressBar = 100100;
constexpr Int32 kDeviceCombo = 100101;
constexpr Int32 kMemoryText = 100109;
constexpr Int32 kGridText = 100110;

// The leading whole number of `s` from `at`, or -1; `at` moves past it.
int64_t number_at(const std::string& s, size_t& at) {
    int64_t v = -1;
    const auto r = std::from_chars(s.data() + at, s.data() + s.size(), v);
    if (r.ec != std::errc()) return -1;
    at = static_cast<size_t>(r.ptr - s.data());
    return v;
}

// "12.34MB" -> 12.34e6; 0 when it does not read.
double bytes_of(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return 0.0;
    switch (*end) {
        case 'K': return v * 1e3;
        case 'M': return v * 1e6;
        case 'G': return v * 1e9;
        case 'T': return v * 1e12;
        default: return v;
    }
}

// "1.23GB": sizes as the simulation window writes them.
std::string size_text(double bytes) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    while (bytes >= 1000.0 && u < 4) {
        bytes /= 1000.0;
        ++u;
    }
    char b[32];
    std::snprintf(b, sizeof b, u == 0 ? "%.0f%s" : "%.2f%s", bytes, units[u]);
    return b;
}

// A column `width` wide; a longer text still leaves a space before the next.
std::string padded(const std::string& s, size_t width) {
    return s + std::string(s.size() >= width ? 1 : width - s.size(), ' ');
}

// The frames `folder` holds (the frame files of its frames' prefix, as the
// plug-in finds them), with their numbers.
std::vector<std::pair<std::filesystem::path, int32_t>> folder_frames(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::path, int32_t>> frames;
    for (const auto& [name, frame] : files::folder_frame_files(folder))
        frames.emplace_back(fs::path(folder) / name, frame);
    return frames;
}

// The frame files in `folder` numbered `from` to `to`: the frames of a run
// it left there.
int64_t frame_files_between(const std::string& folder, int64_t from, int64_t to) {
    int64_t n = 0;
    for (const auto& [path, frame] : folder_frames(folder))
        if (frame >= from && frame <= to) ++n;
    return n;
}

// The threads a run computes on: OpenMP's count, as the run reads it.
int thread_count() {
    if (const char* env = std::getenv("OMP_NUM_THREADS")) {
        const int n = std::atoi(env);
        if (n > 0) return n;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::string duration_text(double seconds) {
    char b[48];
    if (!(seconds >= 0.0)) return "?";
    if (seconds < 10.0) {
        std::snprintf(b, sizeof b, "%.1fs", seconds);
        return b;
    }
    const int64_t s = std::llround(seconds);
    if (s >= 3600)
        std::snprintf(b, sizeof b, "%lldh %02lldm %02llds", static_cast<long long>(s / 3600),
                      static_cast<long long>(s % 3600 / 60), static_cast<long long>(s % 60));
    else if (s >= 60)
        std::snprintf(b, sizeof b, "%lldm %02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    else
        std::snprintf(b, sizeof b, "%llds", static_cast<long long>(s));
    return b;
}

void RunReport::starting(const std::string& kind, double now, const GridBound& bound) {
    next_kind_ = kind;
    next_start_ = now;
    next_bound_ = bound;
    // Only this start's reset may be undone by its refusal.
    if (!runs_.empty()) runs_.back().ended_in_start = false;
}

void RunReport::start_refused() {
    next_kind_.clear();
    next_start_ = -1.0;
    next_bound_ = GridBound{0, 0, 0};
    if (runs_.empty() || !runs_.back().ended_in_start) return;
    Run& run = runs_.back();
    run.ended_in_start = false;
    run.open = true;
    run.ended = false;
}

std::string RunReport::current_kind() const {
    if (!next_kind_.empty()) return next_kind_;
    return !runs_.empty() && runs_.back().open ? runs_.back().kind : std::string();
}

bool RunReport::restart_state_emptied() const { return last_reported_run().restart_state_emptied; }

bool RunReport::whole(const Run& run) { return run.ended && !run.frame_lost && run.total > 0 && run.stored >= run.total; }

bool RunReport::in_last_frame() const {
    return !runs_.empty() && runs_.back().open && runs_.back().total > 0 &&
           runs_.back().stored + 1 >= runs_.back().total;
}

bool RunReport::gone_for_good(const Run& run) const {
    if (!run.abandoned || run.kind == "upres" || run.kind == "interactive") return false;
    // What the plug-in said the run left, once it has ended.
    if (run.serial != 0) {
        const ReportedRun reported = reported_run(run.serial);
        if (reported.ended) return !reported.restart_state_kept;
    }
    // A continue that stored no frame leaves the restart state it went on
    // from, unless it found that unusable and went on from the first frame.
    return run.kind != "continue" || run.stored > run.base || (&run == &runs_.back() && restart_state_emptied());
}


RunReport::Run* RunReport::current() { return !runs_.empty() && runs_.back().open ? &runs_.back() : nullptr; }

std::string RunReport::frame_name(const Run& run, int64_t count) {
    const std::string place = std::to_string(count) + (run.total > 0 ? " of " + std::to_string(run.total) : "");
    // An interactive run's frame is the scene's frame it shows; without the
    // numbers only the place is known.
    if (!run.numbered) return place;
    const std::string number = std::to_string(run.first + count - 1);
    return run.total > 0 ? number + " (" + place + ")" : number;
}

void RunReport::gadget_changed(GeDialog& dialog, Int32 gadget, double now) {
    if (dialog.GetPluginId() != kSimulationWindow) return;
    String text;
    if (gadget == kFrameText && dialog.GetString(gadget, text)) {
        frame_text(text.Utf8(), now);
        // The combo shows the device the run computes on; it may have shown
        // it before the run started.
        if (Run* run = current()) {
            const auto& gadgets = dialog.GetGadgets();
            auto g = gadgets.find(kDeviceCombo);
            if (g != gadgets.end()) {
                auto c = g->second.children.find(g->second.value);
                if (c != g->second.children.end()) run->device = c->second.Utf8();
            }
        }
        return;
    }
    Run* run = current();
    if (!run) return;
    if (gadget == kStartButton) {
        end_run(now);
    } else if (gadget == kProgressBar) {
        const auto& gadgets = dialog.GetGadgets();
        auto g = gadgets.find(kProgressBar);
        if (g != gadgets.end()) run->progress = g->second.progress;
    } else if (gadget == kGridText && dialog.GetString(gadget, text)) {
        const std::string s = text.Utf8();
        if (s.empty()) {
            // The window's display is reset when its run has ended.
            end_run(now);
            return;
        }
        run->grid_text = s.substr(s.find(' ') == std::string::npos ? 0 : s.find(' ') + 1);
        size_t at = 0;
        std::array<int64_t, 3> g{0, 0, 0};
        for (int a = 0; a < 3; ++a) {
            g[a] = number_at(run->grid_text, at);
            if (g[a] < 0 || (a < 2 && (at >= run->grid_text.size() || run->grid_text[at++] != 'x'))) return;
        }
        run->grid = g;
        if (run->initial_at >= 0.0) finish_frames(1, now);
    } else if (gadget == kMemoryText && dialog.GetString(gadget, text)) {
        const std::string s = text.Utf8();
        const size_t blank = s.find(' ');
        const std::string memory = blank == std::string::npos ? s : s.substr(blank + 1);
        const double bytes = bytes_of(memory);
        // No run holds 0 bytes: that is the display's reset as the run ends.
        if (bytes <= 0.0) return;
        run->memory_text = memory;
        if (bytes > run->peak_bytes) {
            run->peak_bytes = bytes;
            run->peak_text = memory.substr(0, memory.find(' '));
        }
    }
}

void RunReport::frame_text(const std::string& text, double now) {
    // "<Frame> 12/49 (...)" or "<Frame> 12 (...)": the frame in progress,
    // counted from 1, and the run's frames.
    const size_t blank = text.find(' ');
    size_t at = blank == std::string::npos ? text.size() : blank + 1;
    const int64_t shown = number_at(text, at);
    int64_t total = 0;
    if (shown > 0 && at < text.size() && text[at] == '/') {
        ++at;
        total = number_at(text, at);
    }
    const bool counted = shown > 0 && total >= 0 && text.compare(at, 2, " (") == 0;
    // Else the notice of a run that stops after its frame in progress, "...
    // 43F": the frame it stops after, by the number of its file. A run
    // stopped before the window showed its count is known from its notice
    // alone until then (see end_run).
    const bool notice = !counted && !text.empty() && text.back() == 'F';
    if (!counted && !notice) return;
    Run* run = current();
    const bool first_count = counted && (!run || !run->counted);
    if (!run) {
        Run r;
        r.open = true;
        r.kind = next_kind_.empty() ? "simulation" : next_kind_;
        r.start = next_start_ >= 0.0 ? next_start_ : now;
        r.failures = failure_count();
        r.bound = next_bound_;
        // The plug-in says the frames of each run it prepares before the
        // window shows its first count; a range of another length is not
        // this run's.
        const ReportedRun reported = last_reported_run();
        if (reported.serial != reports_taken_ &&
            (total == 0 || int64_t(reported.last) - reported.first + 1 == total)) {
            r.numbered = true;
            r.serial = reported.serial;
            r.first = reported.first;
            r.folder = reported.folder;
        }
        reports_taken_ = reported.serial;
        next_kind_.clear();
        next_start_ = -1.0;
        next_bound_ = GridBound{0, 0, 0};
        runs_.push_back(r);
        run = &runs_.back();
    }
    if (notice) {
        run->stopping = true;
        const size_t blank_before = text.rfind(' ');
        const char* from = text.data() + (blank_before == std::string::npos ? 0 : blank_before + 1);
        const char* to = text.data() + text.size() - 1;
        int64_t frame = 0;
        const auto r = std::from_chars(from, to, frame);
        if (r.ec == std::errc() && r.ptr == to) run->stops_after = frame;
        return;
    }
    run->counted = true;
    run->total = total;
    if (first_count) {
        // The first count is the frames of the range stored so far: a
        // continued run starts after them, even where that is the range's
        // first frame alone; a run from the first frame (a new run, or a
        // continue that could not use its restart state and emptied it as
        // it started over) has just stored its first frame, the initial
        // state.
        const bool goes_on = run->kind == "continue" && run->numbered && !restart_state_emptied();
        run->base = shown == 1 && !goes_on ? 0 : shown;
        run->stored = run->base;
        // Its line waits for the grid and memory the window shows next.
        if (run->base == 0) run->initial_at = now;
    } else if (shown > run->shown) {
        // The count goes up as a frame is stored and steps back as the next
        // one starts (the first two frames both show 1, then 2): each rise
        // is a stored frame.
        finish_frames(run->stored + (shown - run->shown), now);
    }
    run->shown = shown;
}

void RunReport::finish_frames(int64_t count, double now) {
    Run& run = runs_.back();
    if (run.initial_at >= 0.0) {
        const double at = run.initial_at;
        run.initial_at = -1.0;
        finish_frames(1, at);
    }
    while (run.stored < count) {
        ++run.stored;
        run.frames.push_back(FinishedFrame{now - run.start, run.grid});
        const std::string frame = frame_name(run, run.stored);
        std::string left;
        if (run.total > 0)
            left = "left " + padded(duration_text(estimate_seconds_left(run.frames, run.total - run.stored, run.bound,
                                                                        run.base > 0)),
                                    9);
        print_("frame", padded(frame, 17) + "elapsed " + padded(duration_text(now - run.start), 9) + left + "grid " +
                            padded(run.grid_text.empty() ? "-" : run.grid_text, 26) + "memory " +
                            (run.memory_text.empty() ? "-" : run.memory_text));
    }
}

void RunReport::frame_lost() {
    if (Run* run = current()) run->frame_lost = run->abandoned = true;
}

bool RunReport::restart_state_stored() const {
    if (runs_.empty() || !runs_.back().open) return false;
    const ReportedRun reported = last_reported_run();
    return reported.serial == reports_taken_ && reported.restart_state;
}

bool RunReport::no_frame_in_progress() const {
    if (runs_.empty() || !runs_.back().open) return false;
    const ReportedRun reported = last_reported_run();
    return reported.serial == reports_taken_ && reported.no_frame_in_progress;
}

void RunReport::end_run(double now) {
    Run* run = current();
    if (!run) return;
    // A run that stops finishes its frame in progress (unless that was
    // abandoned), while the window shows the stop notice instead of the
    // count. The window shows each update as the stop stands when it shows
    // it, not as it stood when the frame was made: a frame stored before
    // the stop may show the notice too, so the count can be more than one
    // frame behind. The notice names the frame the run stops after, which
    // numbers the frames stored. Without the numbers, the progress bar,
    // which goes on and last shows the end of that frame, tells the count
    // (at the end of frame k, k of the run's frames - 1 parts); it holds a
    // single-precision fraction, so it is rounded to the nearest part.
    if (!run->counted && run->numbered) {
        // The window shows a run's count with its first report: a run that
        // ended before any made no frame past its start, a new run its
        // first alone (a stop lets that finish), a continue none. The range
        // held the frames up to the one the notice names already.
        const ReportedRun reported = last_reported_run();
        run->total = int64_t(reported.last) - reported.first + 1;
        if (run->kind == "continue" && run->stops_after && !restart_state_emptied())
            run->base = run->stored = std::clamp<int64_t>(*run->stops_after - run->first + 1, 0, run->total);
    }
    const bool failed = failure_count() > run->failures;
    if (failed) run->frame_lost = true;
    int64_t stored = run->stored;
    if (run->stopping && !run->frame_lost) {
        if (run->numbered && run->total > 0 && run->stops_after) {
            stored = std::max(stored, std::min(run->total, *run->stops_after - run->first + 1));
        } else if (run->total > 1 && run->progress >= 0.0) {
            const double parts = std::round(run->progress * double(run->total - 1));
            stored = std::max(stored, std::min(run->total, int64_t(parts) + 1));
        } else {
            stored += 1;
        }
    } else if (run->stopping && run->abandoned && !failed && run->numbered && run->total > 0 && run->stops_after &&
               !run->folder.empty()) {
        // A second stop abandons the frame the notice names, unless the run
        // had finished it already: the frames before it are stored, and it
        // is when the run left its file.
        const int64_t before = std::clamp<int64_t>(*run->stops_after - run->first, 0, run->total);
        const int64_t last = before < run->total ? frame_files_between(run->folder, *run->stops_after, *run->stops_after) : 0;
        stored = std::max(stored, before + last);
    }
    // The plug-in said which frame of the range it stored last: the frames
    // up to it are the run's, whatever the window showed last (a failure
    // after the frame a stop let finish, at the restart state's write,
    // ends the run before the window showed that frame). A continue the
    // window never counted has no known first frame of its own: its count
    // stays the window's.
    if (run->numbered && run->total > 0 && (run->counted || run->kind != "continue")) {
        const ReportedRun reported = reported_run(run->serial);
        if (reported.serial == run->serial && reported.ended)
            stored = std::max(stored, std::clamp<int64_t>(reported.last_stored - run->first + 1, 0, run->total));
    }
    finish_frames(stored, now);
    // A run waits for its frames to reach the disk before it ends: those it
    // simulated but could not write (a full disk) are not in its folder.
    if (run->numbered && !run->folder.empty() && run->stored > run->base)
        run->kept = frame_files_between(run->folder, run->first + run->base, run->first + run->stored - 1);
    // Said by the plug-in while the run went on, of the run it reported last.
    if (run->numbered) {
        const ReportedRun reported = last_reported_run();
        if (reported.serial == reports_taken_) run->unread = reported.unread;
    }
    run->end = now;
    run->open = false;
    run->ended = true;
    run->ended_in_start = !next_kind_.empty();
}

std::optional<int64_t> RunReport::own_first_frame(uint64_t serial) const {
    for (const Run& run : runs_)
        if (run.serial == serial && run.numbered && (run.counted || run.kind != "continue")) return run.first + run.base;
    return std::nullopt;
}

void RunReport::close(double now) {
    Run* run = current();
    if (!run) return;
    // The host ends before the window said the run ended: nothing more
    // counts as finished.
    run->stopping = false;
    run->frame_lost = true;
    end_run(now);
    run->ended = false;
}

void RunReport::print_summary(const std::vector<std::string>& cache_folders, const std::string& log) const {
    for (const Run& run : runs_) {
        const double seconds = run.end - run.start;
        const int64_t frames = run.stored - run.base;
        std::string what = std::to_string(frames) + " frames";
        // The frames by their numbers, and the range they are of.
        if (frames > 0 && run.numbered) {
            what += " (" + std::to_string(run.first + run.base) + " to " + std::to_string(run.first + run.stored - 1);
            if (run.total > 0)
                what += " of " + std::to_string(run.first) + " to " + std::to_string(run.first + run.total - 1);
            what += ")";
        }
        what += " in " + duration_text(seconds);
        if (frames > 0) {
            char b[48];
            std::snprintf(b, sizeof b, ", %.2f s per frame", seconds / double(frames));
            what += b;
        }
        // A stop that came with the range's last frame stopped nothing.
        std::string how = !run.ended                ? ", not ended"
                          : gone_for_good(run)      ? (run.kind == "continue" && run.stored > run.base
                                                           ? ", stopped, and its frame in progress abandoned: no restart "
                                                             "state of its last frame is kept; a continue goes back to the "
                                                             "one this continue went on from"
                                                           : ", stopped, and its frame in progress abandoned: no restart "
                                                             "state is kept, so it cannot be continued")
                          : run.stopping            ? (whole(run) ? "" : ", stopped")
                          : run.frame_lost          ? ", failed"
                                                    : "";
        // Frames simulated but not stored (their files could not be written).
        if (run.kept >= 0 && run.kept < frames) how += "; " + std::to_string(run.kept) + " of them stored";
        // Frames it went on without (an upres's source frames that cannot be read).
        if (run.unread > 0)
            how += "; " + std::to_string(run.unread) + (run.unread == 1 ? " source frame" : " source frames") +
                   " could not be read";
        print_("summary", padded(run.kind + ":", 13) + what + how);
        print_("summary", padded("device:", 13) + (run.device.empty() ? "?" : run.device) + " (" +
                              std::to_string(thread_count()) + " threads)");
        // The plug-in says what the fields took once the run has ended;
        // the window shows it only at the frames it reports.
        std::string peak = run.peak_text;
        if (run.serial != 0) {
            const ReportedRun reported = reported_run(run.serial);
            if (reported.ended && double(reported.field_bytes) > run.peak_bytes)
                peak = size_text(double(reported.field_bytes));
        }
        print_("summary", padded("peak memory:", 13) + (peak.empty() ? "?" : peak) + " of simulation fields");
    }
    // The folders hold what the runs stored: after runs that store nothing
    // (interactive ones: the view shows what they simulate) a folder's
    // frames are an earlier run's, or none.
    const bool any_stored = std::any_of(runs_.begin(), runs_.end(),
                                        [](const Run& run) { return !run.numbered || !run.folder.empty(); });
    for (const std::string& folder : any_stored ? cache_folders : std::vector<std::string>()) {
        namespace fs = std::filesystem;
        int64_t files = 0;
        double bytes = 0.0;
        for (const auto& [path, frame] : folder_frames(folder)) {
            ++files;
            std::error_code size_ec;
            const auto size = fs::file_size(path, size_ec);
            if (!size_ec) bytes += double(size);
        }
        print_("summary", padded("frames:", 13) + folder + " (" + std::to_string(files) + " frame files, " +
                              size_text(bytes) + ")");
    }
    if (!log.empty()) print_("summary", padded("log:", 13) + log);
}

}  // namespace nbx::host
