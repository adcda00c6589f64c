#!/usr/bin/env python3
"""The by-path check catches each form of a by-path file call in product
code, wherever the path rides in the call, and passes the same calls made
on a folder held open.

    by_path_file_calls_test.py CHECK_SCRIPT
"""
import pathlib
import subprocess
import sys
import tempfile

# (line, caught): product code as a developer might write it.
LINES = [
    ('int fd = ::openat(AT_FDCWD, path.c_str(), O_RDONLY);', True),
    ('::renameat(folder, temp.c_str(), AT_FDCWD, target.c_str());', True),
    ('const int dir = held ? held->fd() : AT_FDCWD;', True),
    ('write_replacement_at(AT_FDCWD, path, bytes);', True),
    ('for (fs::directory_iterator it(folder), end; it != end; ++it) {}', True),
    ('for (std::filesystem::directory_iterator it(dir, ec), stop; it != stop; it.increment(ec)) {}', True),
    ('DIR* d = ::opendir(path.c_str());', True),
    ('FILE* f = std::fopen(name.c_str(), "wb");', True),
    ('std::ofstream out(path);', True),
    ('std::ifstream in(path, std::ios::binary);', True),
    ('::unlink(path.c_str());', True),
    ('int fd = ::openat(folder->fd(), name.c_str(), O_RDONLY);', False),
    ('::renameat(folder, temp.c_str(), folder, target.c_str());', False),
    ('DIR* d = ::fdopendir(fd);', False),
]


def main():
    check = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        source = pathlib.Path(root) / "Core" / "planted.cpp"
        source.parent.mkdir()
        source.write_text("\n".join(line for line, _ in LINES) + "\n")
        run = subprocess.run([sys.executable, check, root], capture_output=True, text=True)
    failed = []
    if run.returncode == 0:
        failed.append("the check passed")
    for number, (line, caught) in enumerate(LINES, 1):
        reported = f"Core/planted.cpp:{number}:" in run.stdout
        if reported != caught:
            failed.append(("not caught: " if caught else "caught: ") + line)
    if failed:
        print("\n".join(failed))
        print(run.stdout)
        return 1
    print(f"{sum(c for _, c in LINES)} by-path calls caught, {sum(not c for _, c in LINES)} held-folder calls passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
