#include "Core/ui/function_editor/axis_number.h"

#include <locale>
#include <sstream>

namespace nbx {

std::string formatAxisNumber(double value) {
    // The stream's default float format with precision 6 is the "shortest of
    // fixed and exponent" form the labels want.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(6);
    out << value;
    return out.str();
}

}  // namespace nbx
