/*
 * Turns a source file's status into the limits its copy's group and others' access must keep, with
 * unknown status giving the strictest limit.
 */
#include "nbxfiles/copy_access.h"

namespace nbx::files {

SourceAccess source_access(const struct stat& st) {
    return SourceAccess{true, unsigned(st.st_mode & 0777), unsigned(st.st_gid)};
}

SourceAccess source_access(int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return SourceAccess{};
    return source_access(st);
}

Access copy_access(const SourceAccess& source, Whose whose) {
    if (!source.known) return Access{whose, 0};
    // Source mode 0640 gives at_most 040.
    return Access{whose, source.mode & 077, static_cast<long long>(source.gid)};
}

}  // namespace nbx::files
