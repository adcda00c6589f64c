#pragma once
// The headless host's own calls, beyond the host SDK. A plug-in that runs
// without a window system uses them in place of its own window toolkit:
// to have its main-thread work called from the host's main loop, and to
// have its questions answered by the host's script.

#include "nbxsdk/types.h"

extern "C" {

// True when the host runs without a display (no window toolkit can start).
Bool nbxhost_is_headless();

// `fn(ctx)` is called on the main thread at every main loop turn until the
// plug-ins end.
void nbxhost_add_main_loop_hook(void (*fn)(void* ctx), void* ctx);

// Answers of a scripted question.
enum NbxHostAnswer : Int32 {
    NBXHOST_ANSWER_OK = 1,
    NBXHOST_ANSWER_CANCEL = 2,
    NBXHOST_ANSWER_YES = 3,
    NBXHOST_ANSWER_NO = 4,
    NBXHOST_ANSWER_CLOSE = 5,   // the box was closed without a button
};

// Flags: which buttons the box would show.
enum NbxHostButtons : Int32 {
    NBXHOST_BUTTON_OK = 1,
    NBXHOST_BUTTON_CANCEL = 2,
    NBXHOST_BUTTON_YES_NO = 4,
};

// The host's answer to a box with that caption and text (printed by the
// host). False when the host has no answers to give (the caller then acts
// as if the box were closed).
Bool nbxhost_scripted_answer(const char* caption, const char* text, Int32 buttons, Int32* answer);

// Work the plug-in started has failed (a simulation run that ended in an
// error): the host prints the text, and the step during which the report
// came (usually the wait for that work) fails, so a script stops there. From
// any thread.
void nbxhost_report_failure(const char* text);

// A run the plug-in has prepared covers the scene's frames `first` to
// `last`, numbered as their files are, and stores them in the folder
// `folder` (empty for a run that stores none): the host names the run's
// frames by those numbers, where the plug-in's window counts them from 1,
// and counts the frames the run left in the folder. From any thread.
void nbxhost_report_run(Int32 first, Int32 last, const char* folder);

// The run reported last could not read `count` of the frames it reads (an
// upres's source frames whose files cannot be read whole): it went on
// without them, and the host's summary of the run says how many. From any
// thread, before the run ends.
void nbxhost_report_unread_frames(Int32 count);

// The run reported last has stored its restart state in its folder: a run
// stopped now has finished its last frame and can be continued. From any
// thread.
void nbxhost_report_restart_state();

// A second stop found the run reported last with no frame in progress: it
// had kept its last frame, so it abandons nothing and stores its restart
// state as a run that stops does (a failure to write it is reported as
// any). From the thread that asked for the stop, before the request
// returns.
void nbxhost_report_no_frame_in_progress();

// The run reported last has ended, and what it leaves is on the disk: the
// frames of its range up to `last_stored` (the frame before its first when
// it stored none; for a continue, the frame of the restart state it went on
// from, at least), and, when `restart_state_kept`, a whole restart state of
// that very frame in its folder, from which a continue goes on. From any
// thread, after everything the run reports of itself (its failure
// included); the host decides how the run ended from this. `field_bytes`
// is the most its simulation fields took at once.
void nbxhost_report_run_end(Int64 last_stored, Bool restart_state_kept, Int64 field_bytes);

// A run has put a file of its own into its folder: `name`, in the folder
// whose path is `folder` (as the run reported it), is now the complete
// frame file or restart state that stat(2) knows by `device`, `inode`,
// `size` and the time its bytes last changed (`mtime_seconds`,
// `mtime_nanoseconds`), read from the file the plug-in wrote and renamed
// into place. A later report of the same name (the run, or a later one,
// writing it again) takes its place. The host compares each run's folder
// with what its runs stored once the steps are done: a file gone, replaced,
// cut or written into since is a failure. From any thread.
void nbxhost_report_stored_file(const char* folder, const char* name, UInt64 device, UInt64 inode, Int64 size,
                                Int64 mtime_seconds, Int64 mtime_nanoseconds);

// The plug-in itself has removed the file `name` from the folder `folder`
// (a continue removing the frames a run left after its restart state), or,
// with an empty name, every file of it (a new run clearing its folder, the
// folder removed or renamed from the cache list): what the runs stored
// there is no longer expected in it. From any thread.
void nbxhost_report_removed_file(const char* folder, const char* name);

// The plug-in refused to continue because its folder holds no restart state
// to go on from (no run has left one, or the last run ended without one):
// there is nothing to continue, and a run from the first frame is what the
// user wants. From the main thread, as the continue is refused.
void nbxhost_report_nothing_to_continue();

// The run reported last emptied the restart state of its folder as it
// started (it starts at its first frame, a continue that could not go on
// from the state included): until it stores its own, the folder keeps no
// state to continue from. From any thread, after nbxhost_report_run.
void nbxhost_report_restart_state_emptied();

}  // extern "C"
