// Objects set up when the library is loaded: the log clock and the global
// libcurl initialisation. Nothing here calls the host, starts a thread or
// touches a file.
#include "Core/util/system/process_globals.h"

#include <curl/curl.h>

namespace nbx {

namespace {

struct LoadTime {
    Timer timer;
    LoadTime() {
        timer.start();
        // SSL and socket initialisation; the result is ignored and there is
        // no global clean-up at unload.
        (void)curl_global_init(CURL_GLOBAL_ALL);
    }
};

LoadTime& load_time() {
    static LoadTime t;
    return t;
}

// Start the clock at load even when nothing logs during static set-up.
const bool g_started_at_load = (load_time(), true);

}  // namespace

const Timer& load_timer() { return load_time().timer; }

}  // namespace nbx
