#pragma once
// A name or a path put into a line of text a person reads (the log, the
// console, the host's output lines) may hold anything a file system or a
// scene allows: a line break, an escape sequence that acts on a terminal.
// Escaped, it stays on its line and acts on nothing, and the escape can be
// read back: no two texts escape alike.
//
// Each output escapes what it prints once, at the point where the line is
// written: an escaped text escaped again doubles its backslashes.
#include <string>

namespace nbx::text {

// The text with each control character written as an escape: "\n", "\r"
// and "\t"; "\x1b" for the other C0 ones and DEL; "\u0085" for C1 (as
// UTF-8 holds it, U+0080 to U+009F). A backslash is written "\\", so a
// name holding a backslash and an "n" never reads as one holding a line
// break. Every other byte stays as it is (text that is no UTF-8 among
// them).
std::string escape_control_characters(const std::string& text);

}  // namespace nbx::text
