// The host's main loop: events for open dialogs, dialog timers, the main
// loop hooks of headless plug-ins, and the printing of changed gadgets.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "../internal.h"
#include "nbxhost_ext.h"

namespace nbx::host {

namespace {

using Clock = std::chrono::steady_clock;

// A gadget is printed at most this often; later changes wait for the next
// turn after the interval.
constexpr auto kPrintInterval = std::chrono::milliseconds(100);

// The mutex guards specials, change_pending and hooks, which the event and hook entry points at
// the end of the file fill from whatever thread calls them. The members further down are used
// without a lock.
struct MainLoop {
    std::mutex mutex;
    std::condition_variable cv;
    struct Special {
        Int32 id;
        UInt64 p1, p2;
    };
    std::deque<Special> specials;
    // A flag, not a count: several EventAdd calls before a turn collapse into one EVMSG_CHANGE.
    bool change_pending = false;
    std::vector<std::pair<void (*)(void*), void*>> hooks;

    // Main thread only.
    std::function<void()> redraw;
    std::vector<GeDialog*> dialogs;
    // No entry means the timer is not armed yet; main_loop_turn arms it on the first turn that
    // sees a positive interval.
    std::map<GeDialog*, Clock::time_point> timer_due;
    // Keyed by plug-in id and gadget id rather than by dialog pointer, so the print interval still
    // holds when a dialog is closed and opened again.
    std::map<std::pair<Int32, Int32>, Clock::time_point> printed;
    std::map<Int32, int> delivered;   // special events by id
    GadgetWatcher watcher;
};

MainLoop& loop() {
    static MainLoop l;
    return l;
}

// Compares the pointer without following it, so it may be asked about a dialog that no longer
// exists.
bool is_open(GeDialog* dlg) {
    const auto& d = loop().dialogs;
    return std::find(d.begin(), d.end(), dlg) != d.end();
}

void deliver_core_message(Int32 id, const BaseContainer& msg) {
    // Walks a copy because a handler may open or close dialogs and so change the list. A dialog
    // opened meanwhile does not get this message.
    for (GeDialog* dlg : std::vector<GeDialog*>(loop().dialogs)) {
        if (!is_open(dlg)) continue;   // closed by an earlier dialog's handler
        // Through Message, whose host handling passes it on to CoreMessage
        // and to the dialog's custom GUIs and user areas.
        BaseContainer core = msg;
        // The container's own id becomes the generic BFM_CORE_MESSAGE, and the event's id moves
        // into BFM_CORE_ID.
        core.SetId(BFM_CORE_MESSAGE);
        core.SetInt32(BFM_CORE_ID, id);
        BaseContainer result;
        call_plugin(plugin_call(dlg, "Message", dlg->GetPluginId()), [&] { return dlg->Message(core, result); });
    }
}

std::string quoted(const String& s) { return "\"" + s.Utf8() + "\""; }

std::string gadget_text(const GeDialog::Gadget& g) {
    using K = GeDialog::Gadget::Kind;
    switch (g.kind) {
        case K::Checkbox: return g.value ? "true" : "false";
        case K::ComboBox: {
            // Value 3 with a child entry labelled Fine prints as 3 "Fine"; a value without an
            // entry prints as the bare number.
            auto it = g.children.find(g.value);
            return std::to_string(g.value) + (it != g.children.end() ? ' ' + quoted(it->second) : "");
        }
        case K::ListView: {
            std::string rows;
            for (const auto& r : g.rows) rows += (rows.empty() ? "" : ", ") + quoted(r.second.GetString(0));
            return "[" + rows + "]";
        }
        default: return quoted(g.text);
    }
}

// Prints gadgets marked as changed and clears the mark. One held back by the interval keeps its
// mark, so a later turn prints its newest value and the ones in between are dropped. With force
// the interval is ignored.
void print_changes(bool force) {
    const auto now = Clock::now();
    for (GeDialog* dlg : loop().dialogs) {
        const std::string id = std::to_string(dlg->GetPluginId());
        for (auto& [gid, g] : dlg->GetGadgets()) {
            if (!g.changed) continue;
            // The lookup creates a default time point for a gadget not printed before; the test
            // below takes that as "no wait", so a first change shows at once.
            auto& last = loop().printed[{dlg->GetPluginId(), gid}];
            if (!force && last != Clock::time_point() && now - last < kPrintInterval) continue;
            last = now;
            g.changed = false;
            if (g.kind == GeDialog::Gadget::Kind::Custom && g.gui == CUSTOMGUI_PROGRESSBAR) {
                char b[32];
                std::snprintf(b, sizeof b, "%g", g.progress);
                output_line("progress " + id, b);
            } else {
                output_line("dialog " + id, std::to_string(gid) + " " + gadget_text(g));
            }
        }
    }
}

}  // namespace

// Runs one turn in a fixed order: special events, change message and redraw, timers, toolkit,
// hooks, printing. The result tells whether events, a change, a timer or the toolkit had work;
// hooks and printing do not count.
bool main_loop_turn(const std::function<bool()>& toolkit) {
    MainLoop& l = loop();
    std::deque<MainLoop::Special> specials;
    bool change = false;
    std::vector<std::pair<void (*)(void*), void*>> hooks;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        // Taken out under the lock and handled without it, since a handler may call EventAdd or
        // SpecialEventAdd, which lock the same non-recursive mutex. What they add waits for the
        // next turn.
        specials.swap(l.specials);
        change = std::exchange(l.change_pending, false);
        // Copied, not swapped out, because the hooks run again on the next turn.
        hooks = l.hooks;
    }
    bool did = !specials.empty() || change;
    for (const auto& s : specials) {
        BaseContainer msg(s.id);
        msg.SetInt32(BFM_CORE_ID, s.id);
        // The values travel as 32-bit entries: ids and counts, never pointers.
        msg.SetInt32(BFM_CORE_PAR1, static_cast<Int32>(s.p1));
        msg.SetInt32(BFM_CORE_PAR2, static_cast<Int32>(s.p2));
        deliver_core_message(s.id, msg);
        ++l.delivered[s.id];
    }
    if (change) {
        BaseContainer msg(EVMSG_CHANGE);
        msg.SetInt32(BFM_CORE_ID, EVMSG_CHANGE);
        deliver_core_message(EVMSG_CHANGE, msg);
        if (l.redraw) l.redraw();
    }
    const auto now = Clock::now();
    for (GeDialog* dlg : std::vector<GeDialog*>(l.dialogs)) {
        if (!is_open(dlg) || dlg->GetTimerInterval() <= 0) continue;
        auto due = l.timer_due.find(dlg);
        // The first sighting just arms the timer: with an interval of 500 ms the first Timer call
        // comes 500 ms later at the earliest.
        if (due == l.timer_due.end()) {
            l.timer_due[dlg] = now + std::chrono::milliseconds(dlg->GetTimerInterval());
            continue;
        }
        if (now < due->second) continue;
        // Counted from this turn, not from the old due time, so a late turn causes no burst: due
        // at 500 ms but reached at 730 ms, the next is due at 1230 ms. Set before Timer runs,
        // because the handler may close the dialog and erase this entry.
        due->second = now + std::chrono::milliseconds(dlg->GetTimerInterval());
        BaseContainer msg(BFM_TIMER_MESSAGE);
        call_plugin(plugin_call(dlg, "Timer", dlg->GetPluginId()), [&] { dlg->Timer(msg); });
        did = true;
    }
    if (toolkit && toolkit()) did = true;
    // Named members, not a structured binding: lambdas capture bindings
    // only from clang 16 on, and the fuzz build uses Debian's clang 14.
    for (auto& hook : hooks)
        call_plugin(PluginCall{nullptr, "main loop hook", 0}, [&] { hook.first(hook.second); });
    print_changes(false);
    return did;
}

// Returns true as soon as an event or change is pending, also when it was queued before the call,
// and false after ms milliseconds. Timers and hooks do not wake it, so ms limits how long it can
// hold them up.
bool wait_for_main_loop_work(int ms) {
    MainLoop& l = loop();
    std::unique_lock<std::mutex> lock(l.mutex);
    return l.cv.wait_for(lock, std::chrono::milliseconds(ms),
                         [&] { return !l.specials.empty() || l.change_pending; });
}

void set_redraw_handler(std::function<void()> handler) { loop().redraw = std::move(handler); }

std::vector<GeDialog*> open_dialogs() { return loop().dialogs; }

int core_messages_delivered(Int32 id) {
    auto it = loop().delivered.find(id);
    return it == loop().delivered.end() ? 0 : it->second;
}

GeDialog* find_open_dialog(Int32 pluginid) {
    for (GeDialog* d : loop().dialogs)
        if (d->GetPluginId() == pluginid) return d;
    return nullptr;
}

void dialog_opened(GeDialog* dlg) {
    if (!is_open(dlg)) loop().dialogs.push_back(dlg);
}

void dialog_closed(GeDialog* dlg) {
    auto& d = loop().dialogs;
    // What changed before closing is still shown.
    if (is_open(dlg)) print_changes(true);
    d.erase(std::remove(d.begin(), d.end(), dlg), d.end());
    // Without this, a dialog opened again at the same address would inherit the old due time.
    loop().timer_due.erase(dlg);
}

void set_gadget_watcher(GadgetWatcher watcher) { loop().watcher = std::move(watcher); }

void gadget_changed(GeDialog& dlg, Int32 gadget) {
    if (loop().watcher) loop().watcher(dlg, gadget);
}

void release_main_loop_hooks() {
    std::lock_guard<std::mutex> lock(loop().mutex);
    loop().hooks.clear();
}

}  // namespace nbx::host

// Just sets the flag and wakes a waiting main loop; the dialogs hear of it in the next
// main_loop_turn. The lock is dropped before notifying so that the woken thread need not wait for
// it.
void EventAdd(Int32 flags) {
    (void)flags;
    auto& l = nbx::host::loop();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.change_pending = true;
    }
    l.cv.notify_all();
}

void SpecialEventAdd(Int32 id, UInt64 p1, UInt64 p2) {
    auto& l = nbx::host::loop();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.specials.push_back({id, p1, p2});
    }
    l.cv.notify_all();
}

// The same pair added twice runs twice a turn. ctx is kept as a bare pointer and must stay valid
// until release_main_loop_hooks.
extern "C" void nbxhost_add_main_loop_hook(void (*fn)(void* ctx), void* ctx) {
    if (!fn) return;
    auto& l = nbx::host::loop();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.hooks.emplace_back(fn, ctx);
}
