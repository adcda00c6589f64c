#pragma once
// Values as nbxhost prints them and as its steps read them.

#include <string>

#include "c4d.h"

namespace nbx::host {

// The shortest text that reads back as the same double.
std::string number(Float v);
// A value as `dump` and `describe` print it.
std::string value_text(const GeData& d, const BaseDocument* doc, int depth = 0);
// A value typed by a user for a parameter of data type `dtype`: true|false,
// integers, numbers, "X,Y,Z" vectors, "NUM/DEN" times (or seconds), text
// for strings and file names. False for text that does not suit the type
// and for types nobody types in (gradients, links, custom data); false too
// for a number no double holds as written (1e309, or 1e-400, which would be
// held as 0), which `unheld` (when given) then names with why: a value of
// the right kind that cannot be taken, as an infinity cannot.
bool parse_value(Int32 dtype, const std::string& text, GeData* out, std::string* unheld = nullptr);

}  // namespace nbx::host
