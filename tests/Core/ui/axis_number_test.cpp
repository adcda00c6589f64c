#include <gtest/gtest.h>

#include "Core/ui/function_editor/axis_number.h"
#include "tests/support/grouping_locale.h"

using namespace nbx;

// Under a host locale that groups digits, so a label can never pick up
// separators from it.
TEST(AxisNumber, SixSignificantDigitsShortestForm) {
    const test::GlobalGroupingLocale grouping;
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.5, "0.5"},          {10, "10"},          {0.0001, "0.0001"},  {0.00001, "1e-05"},
        {1000000, "1e+06"},    {100000, "100000"},  {0, "0"},            {-2.5, "-2.5"},
        {1234567, "1.23457e+06"}, {0.1 + 0.2, "0.3"}, {2e-100, "2e-100"}, {123456.7, "123457"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatAxisNumber(c.value), c.text) << c.value;
}
