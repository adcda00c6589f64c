#!/usr/bin/env python3
"""Fails when product code outside the files library opens, creates,
renames or removes a file by its path.

Every program of the project (the host, the plug-ins, the tools) reaches
its files through platform/files: the walk (path_walk.h), a folder held
open and the *at calls on it, the whole-file writer (whole_file.h). A call
that takes a path instead would follow whatever links another user put on
the way, so each is a fault unless it is one of the few exceptions below,
each with its reason.

    by_path_file_calls.py SOURCE_ROOT
"""
import pathlib
import re
import sys

# Where the product's code is; platform/files is the one door itself.
PRODUCT = ["Core", "C4D", "platform", "tools"]
DOOR = "platform/files/"

CALLS = [
    (r"\b(?:std::)?f(?:re)?open\s*\(", "fopen"),
    (r"\bstd::(?:w?ofstream|w?fstream)\b", "a file stream for writing"),
    (r"\bstd::w?ifstream\b", "a file stream for reading, by path"),
    (r"\b(?:fs|filesystem)::(?:create_director(?:y|ies)|create_(?:hard_|directory_)?symlink|create_hard_link|"
     r"remove(?:_all)?|rename|copy(?:_file|_symlink)?|resize_file|permissions|last_write_time)\s*\(",
     "a std::filesystem/boost::filesystem writer"),
    (r"(?<![\w.>:])::(?:open|creat|rename|unlink|rmdir|mkdir|mkfifo|mknod|truncate|symlink|link|"
     r"chmod|chown|lchown)\s*\(", "a system call by path"),
    (r"(?<![\w.>:])(?:open|creat)\s*\(\s*(?:\"|[\w.]+\.c_str\(\))", "open with a path"),
    # AT_FDCWD in any argument of any *at call (renameat's second folder,
    # a project's own *_at helper) or in a folder chosen for one (`folder ?
    # folder->fd() : AT_FDCWD`): either way the call reaches the file by the
    # text of its path, through whatever links lie on it.
    (r"\bAT_FDCWD\b", "an *at call from the working folder, by path"),
    (r"\b(?:fs|filesystem)::(?:recursive_)?directory_iterator\b|(?<![\w.>:])(?:::)?(?:opendir|scandir)\s*\(",
     "a listing of a folder by its path"),
    (r"\bstd::(?:rename|remove)\s*\((?![^;]*\bbegin\s*\()", "std::rename/std::remove"),
    (r"\bwx(?:RenameFile|RemoveFile|Mkdir|Rmdir|CopyFile)\s*\(", "a wxWidgets file function"),
    (r"\bwx(?:FFile|File|TempFile|FileOutputStream|FFileOutputStream|TextFile)\b(?!Name|Type|Dialog|Exists)",
     "a wxWidgets file class"),
]

# (file, what, reason): the calls allowed where they are.
ALLOWED = [
    ("platform/host/src/files/user_file.cpp", "a system call by path",
     "reads a file the user named (O_RDONLY, never made): a regular file only, through the user's own links"),
    ("platform/host/src/render/render.cpp", "a system call by path",
     "reads a file of the render server's own folder by a name without a folder (O_RDONLY, O_NOFOLLOW)"),
    ("platform/host/src/gui/bitmaps.cpp", "fopen", "reads an installed picture (\"rb\"), never writes"),
    ("Core/util/system/fault_point.cpp", "a system call by path",
     "a test build's hold point makes its mark in the test's own folder; not in the product build"),
    ("tools/shader_compile/compile_hlsl.cpp", "a file stream for writing",
     "a Windows-only developer helper run by scripts/compile_shaders under Wine; never built here"),
    ("Core/util/system/system_util.cpp", "a listing of a folder by its path",
     "lists /proc/self/task, the kernel's own view of the process's threads, which no user can plant a link in"),
    ("platform/host/plugin/plugin_resource.cpp", "a listing of a folder by its path",
     "reads the description files installed beside a plug-in library, which the host loads and runs as code anyway"),
    ("platform/host/plugin/plugin_resource.cpp", "a file stream for reading, by path",
     "reads the description files installed beside a plug-in library, as the listing above"),
    ("Core/framework/api_factory_loader.cpp", "a file stream for reading, by path",
     "reads /proc/self/maps, the kernel's own view of the process, which no user can plant a link in"),
    ("platform/host/src/plugins/host_state.cpp", "a file stream for reading, by path",
     "reads /proc/cpuinfo, the kernel's own file"),
    ("platform/d3d/src/d3dcompiler.cpp", "a file stream for reading, by path",
     "the Direct3D layer's compiler reads the shaders installed with the plug-in and their compiled code"),
    ("C4D/web/web_service_request.cpp", "a file stream for reading, by path",
     "reads the certificate bundle the user names in CURL_CA_BUNDLE, as libcurl itself reads such a file; "
     "only read, and an empty read fails the request"),
    ("tools/shader_compile/compile_hlsl.cpp", "a file stream for reading, by path",
     "a Windows-only developer helper run by scripts/compile_shaders under Wine; never built here"),
]

# The first argument of a SaveFile is a path unless it is a stream in memory.
SAVE_FILE = re.compile(r"\bSaveFile\s*\(\s*(\w+)?")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def main():
    root = pathlib.Path(sys.argv[1])
    calls = [(re.compile(p), what) for p, what in CALLS]
    found, used = [], set()
    for top in PRODUCT:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".h", ".cu", ".hpp", ".cc") or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if rel.startswith(DOOR):
                continue
            text = strip_comments(path.read_text(errors="replace"))
            for number, line in enumerate(text.split("\n"), 1):
                hits = [what for pattern, what in calls if pattern.search(line)]
                for m in SAVE_FILE.finditer(line):
                    stream = m.group(1)
                    if not stream or not re.search(r"wxMemoryOutputStream\s+" + re.escape(stream) + r"\b", text):
                        hits.append("wxImage::SaveFile to a path")
                for what in hits:
                    allowed = [a for a in ALLOWED if a[0] == rel and a[1] == what]
                    if allowed:
                        used.add(allowed[0])
                        continue
                    found.append(f"{rel}:{number}: {what}: {line.strip()}")
    for a in ALLOWED:
        if a not in used:
            found.append(f"{a[0]}: the allowed {a[1]} is no longer there: drop it from the list")
    if found:
        print("By-path file calls outside the files library (platform/files); reach the file through its walk,")
        print("a held folder or its whole-file writer instead:")
        print("\n".join(found))
        return 1
    print(f"no by-path file calls outside platform/files ({len(ALLOWED)} allowed, each with its reason)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
