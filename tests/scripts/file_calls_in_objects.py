#!/usr/bin/env python3
"""Fails when a program's compiled code outside the files library calls a
function that opens, makes, renames, removes or changes a file by its
path, or works on a folder by a descriptor beside the files library.

Every program of the project (the host, the plug-ins, the tools and the
libraries they are built from) reaches its files through platform/files:
the walk (path_walk.h), a folder held open, the whole-file writer
(whole_file.h), and to read, the opener of read_only.h, which opens for
reading only whatever its caller passes. A call that takes a path instead
follows whatever links another user put on the way, and a reader's open
could as well write. What is checked is what the compiler made,
not how a call is spelt: the undefined symbols (nm -u) of every object of
the build, so an unqualified `unlink`, a namespace alias, a pointer to
`fopen`, a stream's open inlined into the object or a header-only
library's own fopen are all seen. Objects of the test, benchmark and fuzz
programs are not checked: they plant links and files on purpose.

The doors around the symbols are checked too: a system call by its number
(but the futex, read from the code), the shell (system, popen), another
program (posix_spawn, the exec family), a function looked up by its name
(dlsym), a socket bound to an address (a path makes a file) and a file
stream of a character type the library has no instance of, compiled into
the object down to the library's own file. The files library's entry
points that take a folder refuse AT_FDCWD (held_folder_given.h), so a
folder of the working folder's path cannot be passed to them either.

Each allowed call is one row of ALLOWED: the object (a pattern over its
path in the build folder), the symbol, and why it is sound there. A row
passes that symbol in that object only.

    file_calls_in_objects.py BUILD_DIR SOURCE_DIR [NM]
"""
import fnmatch
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

# The build folders of programs that are not the product's.
NOT_PRODUCT = ("tests/", "bench/", "fuzz/")
# The one door itself, by the folder of its sources.
DOOR = "platform/files/"

# C functions that reach a file or folder by a path, or make, rename or
# remove one in a folder given by a descriptor. Each word is one function:
# its name, then the other symbols libc gives it (the 64-bit file offset
# ones, the fortified ones), which a row naming the function allows too.
C_CALLS = {
    "a file opened by path": "open/open64/__open_2/__open64_2 creat/creat64 fopen/fopen64 freopen/freopen64",
    "a temporary file or folder made by the C library": "mkstemp/mkstemp64 mkstemps/mkstemps64 mkostemp/mkostemp64 "
                                                        "mkostemps/mkostemps64 mkdtemp tmpfile/tmpfile64 tmpnam",
    "a file renamed, removed or made by path": "rename remove unlink rmdir mkdir link symlink mkfifo mknod/__xmknod "
                                               "truncate/truncate64",
    "a file's mode, owner, times or attributes changed by path": "chmod lchmod chown lchown utime utimes lutimes "
                                                                 "setxattr lsetxattr removexattr lremovexattr",
    "a folder listed by path": "opendir scandir/scandir64",
    "an *at call on a folder": "openat/openat64/__openat_2/__openat64_2 unlinkat renameat renameat2 mkdirat linkat "
                               "symlinkat mkfifoat mknodat/__xmknodat fchmodat fchownat utimensat futimesat scandirat",
    # Doors around the check: what they reach is not in the object's symbols.
    "a system call by its number, whichever it is": "syscall",
    "a command the shell runs, with whatever paths it names": "system popen",
    "a program started, with whatever paths it is given": "posix_spawn posix_spawnp execl execle execlp execv execve "
                                                         "execvp execvpe execveat fexecve",
    "a function looked up by its name, whose calls are not the object's symbols": "dlsym/dlvsym",
    "a socket bound to an address, which makes a file where it is a path": "bind",
}
C_SYMBOLS = {alias: (word.split("/")[0], what)
             for what, words in C_CALLS.items() for word in words.split() for alias in word.split("/")}

# C++ functions, by their demangled name up to the argument list.
FILE_STREAM = "a file stream opened by path"
CPP_CALLS = [
    # A stream of a character type the library has no instance of (char16_t)
    # is compiled into the object down to the library's file.
    (r"std::(?:__cxx11::)?basic_filebuf<[^()]*>::open\(|"
     r"std::(?:__cxx11::)?basic_[io]?fstream<[^()]*>::(?:basic_[io]?fstream\((?!\))|open\()|"
     r"std::__basic_file<[^()]*>::open\(", FILE_STREAM),
    (r"std::filesystem::(?:__cxx11::)?(?:remove|remove_all|rename|create_director(?:y|ies)|create_symlink|"
     r"create_directory_symlink|create_hard_link|copy|copy_file|copy_symlink|resize_file|permissions|"
     r"last_write_time)\(", "a std::filesystem writer"),
    (r"boost::filesystem::(?:detail::)?(?:remove|remove_all|rename|create_director(?:y|ies)|create_symlink|"
     r"create_directory_symlink|create_hard_link|copy|copy_file|copy_symlink|copy_directory|resize_file|"
     r"permissions|last_write_time)\(", "a boost::filesystem writer"),
    (r"std::filesystem::(?:__cxx11::)?(?:recursive_)?directory_iterator::(?:recursive_)?directory_iterator\((?!\))|"
     r"boost::filesystem::detail::(?:recursive_)?directory_iterator_construct\(", "a folder listed by path"),
    (r"wx(?:RenameFile|RemoveFile|Mkdir|Rmdir|CopyFile)\(|"
     r"wx(?:File|FFile|TempFile|TextFile|FileOutputStream|FFileOutputStream|FileInputStream|FFileInputStream)::"
     r"(?:wx\w+\(wxString|Open\(|Create\()|wxFileName::(?:Mkdir|Rmdir|Touch)\(|"
     r"wx(?:Image|Bitmap)::(?:SaveFile|LoadFile)\(wxString", "a wxWidgets file call by name"),
]
CPP_PATTERNS = [(re.compile(p), what) for p, what in CPP_CALLS]

# (object, function, reason[, flag]): each call allowed where it is. The
# object is a pattern over its path in the build folder, the function the
# name a finding gives it. With a flag, the call is compiled only into an
# object whose compile command has that flag, and the row is stale only
# there.
HELD = "by a plain name in a folder held open, which the files library's walk reached by its rule for links"
CORE, HOST, C4D = "CMakeFiles/nbx_core.dir/Core/", "platform/host/CMakeFiles/", "C4D/CMakeFiles/nbx_c4d_*.dir/"
ALLOWED = [
    # The cache folder, held open for a run.
    (CORE + "io/cache_file.cpp.o", "openat", "opens a cache file " + HELD),
    (CORE + "io/cache_file.cpp.o", "unlinkat", "removes its own temporary and a frame it replaces " + HELD),
    (CORE + "io/folder/held_folder.cpp.o", "openat", "opens \".\" of a folder the walk reached, to hold it"),
    (CORE + "io/simulation_cache.cpp.o", "openat",
     "opens a held cache folder's \".\" to list it and its run lock file " + HELD),
    (CORE + "io/simulation_cache.cpp.o", "unlinkat", "removes frames and its own lock and test files " + HELD),
    # The log and the settings in ~/korvex.
    (CORE + "util/system/log.cpp.o", "openat", "opens the log (O_NOFOLLOW) " + HELD),
    (CORE + "util/system/settings.cpp.o", "openat", "reads the settings (O_NOFOLLOW) " + HELD),
    # The cache list of the plug-in's dialog.
    (C4D + "ui/cache_list.cpp.o", "mkdirat", "makes a new cache folder " + HELD),
    (C4D + "ui/cache_list.cpp.o", "openat", "makes an empty restart state (O_EXCL, O_NOFOLLOW) " + HELD),
    (C4D + "ui/cache_list_gui.cpp.o", "renameat", "renames a cache folder within its base folder, " + HELD),
    (C4D + "ui/cache_list_gui.cpp.o", "unlinkat", "removes a cache folder or a link to one " + HELD),
    # The host's copies of the log.
    (HOST + "nbxhost.dir/nbxhost/log_copy.cpp.o", "openat", "reads the log and writes its copy (O_EXCL) " + HELD),
    (HOST + "nbxhost.dir/nbxhost/log_copy.cpp.o", "mkdirat", "makes the copies' folder " + HELD),
    (HOST + "nbxhost.dir/nbxhost/log_copy.cpp.o", "unlinkat", "removes its own oldest copies " + HELD),
    # Functions found by name and programs started: none of them reaches a file.
    (CORE + "framework/api_factory_loader.cpp.o", "dlsym",
     "finds the renderer API's factory, the one name the API exports, in a library of the plug-in's own folder"),
    (HOST + "nbxhost.dir/nbxhost/host.cpp.o", "dlsym", "finds a plug-in's entry points (c4d_main, g_maxon)"),
    (HOST + "nbxhost.dir/nbxhost/toolkit.cpp.o", "dlsym", "finds GLib's g_main_context_iteration to turn the loop"),
    ("tools/CMakeFiles/nbl_api_reader.dir/nbl_api_reader.cpp.o", "dlsym",
     "finds the API's one exported factory in the plug-in library it is given, as an outside renderer does"),
    (HOST + "nbxsdk.dir/src/plugins/web_opener.cpp.o", "posix_spawnp",
     "starts the desktop's opener with a web address as one argument, through no shell"),
    # Only in a test build.
    (CORE + "util/system/fault_point.cpp.o", "open",
     "a test build's hold point makes its mark in the test's own folder", "-DNBX_FAULT_POINTS"),
]

# The binutils nm of the build's tool chain, and its objdump.
NM = "nm"

# A system call by its number is a file call only by the number it is
# given: the standard library's own atomic waits (std::atomic::wait, a
# barrier, a latch) and the core's barriers call the futex (a wait or a
# wake on a word of memory, x86-64's number 202), which reaches no file.
# The number is read from the code: the immediate the call's first
# argument register was last given before it.
SYSCALL_NUMBERS_ALLOWED = {202}
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$")
RELOCATION = re.compile(r"^\s*[0-9a-f]+:\s+R_\w+\s+syscall(?:[-+]0x[0-9a-f]+)?$")
FIRST_ARGUMENT = re.compile(r"(?:^|,)%(?:rdi|edi|di|dil)$")


def syscall_numbers(path):
    """The numbers each call of syscall in the object at `path` is given,
    or None where one of them cannot be told from the code."""
    objdump = re.sub(r"nm$", "objdump", NM) if NM.endswith("nm") else "objdump"
    out = subprocess.run([objdump, "-dr", "--no-show-raw-insn", path], capture_output=True, text=True,
                         check=True).stdout
    numbers, first, at_call = set(), None, None
    for line in out.split("\n"):
        if RELOCATION.match(line):
            if at_call is None:
                return None
            numbers.add(at_call)
            continue
        m = INSTRUCTION.match(line)
        if not m:
            if line.strip().endswith(">:"):  # a function begins
                first = None
            continue
        op, operands = m.group(1), m.group(2).split("#")[0].strip()
        if op.startswith(("call", "jmp")):
            at_call, first = first, None
            continue
        at_call = None
        immediate = re.match(r"^\$0x([0-9a-f]+),%(?:edi|rdi)$", operands)
        if op.startswith("mov") and immediate:
            first = int(immediate.group(1), 16)
        elif op.startswith("xor") and re.match(r"^%(edi|rdi),%\1$", operands):
            first = 0
        elif FIRST_ARGUMENT.search(operands):
            first = None
    return numbers


def function_of(symbol):
    """The function an undefined symbol names, and what it does to a file,
    when it reaches one by path or works in a folder; else None. A file
    stream's open is one function whichever stream it is and however much
    of it the compiler inlined (the stream's constructor at -O0, its
    buffer's open at -O2)."""
    if symbol in C_SYMBOLS:
        return C_SYMBOLS[symbol]
    what = next((what for pattern, what in CPP_PATTERNS if pattern.match(symbol)), None)
    if not what:
        return None
    if what == FILE_STREAM:
        return "std::basic_filebuf::open", what
    name = symbol.split("(")[0].replace("__cxx11::", "")
    while "<" in name:
        name = re.sub(r"<[^<>]*>", "", name)
    return name, what


def object_of(command):
    """The object a compile command writes (its -o)."""
    words = shlex.split(command)
    for i, word in enumerate(words[:-1]):
        if word == "-o":
            return words[i + 1]
    return None


def product_objects(build_dir, source_dir):
    """The objects the compile database lists for the product's own
    targets, as (path in the build folder, absolute path, compile command)."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        commands = json.load(f)
    build = pathlib.Path(build_dir).resolve()
    source = pathlib.Path(source_dir).resolve()
    objects = {}
    for entry in commands:
        command = entry.get("command") or shlex.join(entry.get("arguments", []))
        out = entry.get("output") or object_of(command)
        if not out:
            continue
        obj = (pathlib.Path(entry["directory"]) / out).resolve()
        try:
            rel = obj.relative_to(build).as_posix()
        except ValueError:
            continue
        try:
            src = (pathlib.Path(entry["directory"]) / entry["file"]).resolve().relative_to(source).as_posix()
        except ValueError:
            src = ""
        if rel.startswith(NOT_PRODUCT) or src.startswith(DOOR):
            continue
        objects[rel] = (rel, str(obj), command)
    return [objects[k] for k in sorted(objects)]


def undefined_symbols(paths):
    """Each object's undefined symbols, demangled: {path: set}."""
    found = {p: set() for p in paths}
    for start in range(0, len(paths), 200):
        batch = paths[start:start + 200]
        out = subprocess.run([NM, "-u", "-C", *batch], capture_output=True, text=True, check=True).stdout
        current = batch[0]
        for line in out.split("\n"):
            if line.endswith(":") and line[:-1] in found:
                current = line[:-1]
                continue
            fields = line.split(None, 1)
            if len(fields) == 2 and fields[0] in ("U", "w"):
                found[current].add(fields[1].split("@")[0])
    return found


def check(objects, allowed):
    """The findings for `objects` (as product_objects gives them) against
    `allowed` rows: a line for each call no row allows and for each row
    whose call is gone."""
    symbols = undefined_symbols([path for _, path, _ in objects])
    found, used = [], set()
    for name, path, _ in objects:
        for symbol in sorted(symbols[path]):
            call = function_of(symbol)
            if not call:
                continue
            function, what = call
            if function == "syscall":
                numbers = syscall_numbers(path)
                if numbers is not None and numbers <= SYSCALL_NUMBERS_ALLOWED:
                    continue
                what += " (" + ("a number not told by the code" if numbers is None else
                                "number " + ", ".join(str(n) for n in sorted(numbers))) + ")"
            rows = [r for r in allowed if fnmatch.fnmatchcase(name, r[0]) and r[1] == function]
            if rows:
                used.update(rows)
            else:
                found.append(f"{name}: {function}: {what}" + (f" ({symbol})" if symbol != function else ""))
    for row in allowed:
        # A row for an object this build does not make (a tool not built,
        # a flag not given) is not stale; one for an object built without
        # the call is.
        flag = row[3] if len(row) > 3 else ""
        made = [o for o in objects if fnmatch.fnmatchcase(o[0], row[0]) and flag in shlex.split(o[2]) + [""]]
        if row not in used and made:
            found.append(f"{row[0]}: the allowed {row[1]} is no longer there: drop its row")
    return found


def main():
    global NM
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip().split("\n")[-1].strip())
        return 2
    build_dir, source_dir = sys.argv[1], sys.argv[2]
    NM = sys.argv[3] if len(sys.argv) == 4 else NM
    objects = product_objects(build_dir, source_dir)
    missing = [name for name, path, _ in objects if not os.path.isfile(path)]
    if missing:
        print("Objects the build makes are not there; build everything first:")
        print("\n".join(missing))
        return 1
    found = check(objects, ALLOWED)
    if found:
        print("Calls by path or in a folder outside the files library (platform/files): reach the file through its")
        print("walk, a held folder, its whole-file writer or its read-only opener instead, or allow the call in a")
        print("row with its reason:")
        print("\n".join(found))
        return 1
    print(f"{len(objects)} objects call no file by path outside platform/files "
          f"({len(ALLOWED)} calls allowed, each with its reason)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
