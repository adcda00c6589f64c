#pragma once
// A global C++ locale that groups digits, as a host application may set one,
// for checking that texts with numbers are written the same under it.
#include <locale>
#include <string>

namespace nbx::test {

// Groups every single digit ("1,2,3"), so even two-digit numbers show it.
struct GroupEveryDigit : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\1"; }
};

inline std::locale grouping_locale() {
    return std::locale(std::locale::classic(), new GroupEveryDigit);
}

// Makes the grouping locale the global one for its lifetime.
class GlobalGroupingLocale {
public:
    GlobalGroupingLocale() : saved_(std::locale::global(grouping_locale())) {}
    ~GlobalGroupingLocale() { std::locale::global(saved_); }
    GlobalGroupingLocale(const GlobalGroupingLocale&) = delete;
    GlobalGroupingLocale& operator=(const GlobalGroupingLocale&) = delete;

private:
    std::locale saved_;
};

}  // namespace nbx::test
