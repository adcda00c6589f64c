// Loaded before the C library (LD_PRELOAD), this stands in for a file system
// that gives no locks, as an NFS mount whose lock service does not answer:
// every flock is refused with ENOLCK. It is linked into no test program: a
// test library holding it would lend its flock to every one.
#include <cerrno>

extern "C" int flock(int, int) {
    errno = ENOLCK;
    return -1;
}
