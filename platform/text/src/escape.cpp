/*
 * Makes text fit for one printed line by walking its bytes once and replacing control characters
 * and backslashes with escapes.
 */
#include "nbxtext/escape.h"

namespace nbx::text {

std::string escape_control_characters(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // The 0 past the end is outside the C1 range, so a final lone 0xC2 is copied as it is.
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (b == '\\') {
            out += "\\\\";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 0xF];
        } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // U+0080 to U+009F: only a lead byte can be 0xC2 in UTF-8.
            out += "\\u00";
            out += digits[next >> 4];
            out += digits[next & 0xF];
            ++i;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

}  // namespace nbx::text
