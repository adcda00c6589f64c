#include "Core/util/system/entry_guard.h"

#include <exception>
#include <string>

#include "Core/util/system/log.h"

namespace nbx {

void log_current_exception(const char* what) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            log_message(std::string("Exception during ") + what + ": " + e.what(), 3);
        } catch (...) {
            log_message(std::string("Unknown exception during ") + what, 3);
        }
    } catch (...) {
        // Not even the line could be made (out of memory): nothing more to do.
    }
}

}  // namespace nbx
