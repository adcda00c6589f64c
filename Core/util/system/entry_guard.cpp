#include "Core/util/system/entry_guard.h"

#include <exception>

#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

std::string failure_text(const std::string& words) noexcept {
    try {
        const std::string why = current_exception_user_text();
        return why.empty() ? words : words + ": " + why;
    } catch (...) {
        return std::string();  // out of memory: nothing can be said
    }
}

void log_current_exception(const Operation& operation) noexcept {
    try {
        const std::string shown = failure_text(operation.words);
        try {
            throw;
        } catch (const std::exception& e) {
            log_error(std::string("Exception during ") + operation.name + ": " + e.what(), shown);
        } catch (...) {
            log_error(std::string("Unknown exception during ") + operation.name, shown);
        }
    } catch (...) {
        // Not even the line could be made (out of memory): nothing more to do.
    }
}

}  // namespace nbx
