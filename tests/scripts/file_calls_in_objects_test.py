#!/usr/bin/env python3
"""The check of file calls in the built objects fails on each usual way of
writing a by-path call in product code, compiled with the build's own
compiler with and without optimisation; passes the files library's
objects and the tests'; and an allowed row passes its symbol in its object
only.

    file_calls_in_objects_test.py CHECK_SCRIPT CXX
"""
import concurrent.futures
import importlib.util
import json
import pathlib
import shlex
import subprocess
import sys
import tempfile

# (name, headers, body of `void planted(const std::string& path)`, caught):
# product code as a developer might write it.
POSIX = "fcntl.h stdio.h stdlib.h unistd.h string"
FORMS = [
    ("colon_unlink", POSIX, "::unlink(path.c_str());", True),
    ("plain_unlink", POSIX, "unlink(path.c_str());", True),
    ("plain_rename", POSIX, 'rename(path.c_str(), (path + ".old").c_str());', True),
    ("alias_remove", "filesystem string", "namespace fs = std::filesystem; fs::remove(path);", True),
    ("boost_ofstream", "boost/filesystem/fstream.hpp string",
     'boost::filesystem::ofstream out{boost::filesystem::path(path)}; out << "x";', True),
    ("fopen64", POSIX, 'if (FILE* f = fopen64(path.c_str(), "wb")) fclose(f);', True),
    ("fopen_to_write", POSIX, 'if (FILE* f = fopen(path.c_str(), "wb")) fclose(f);', True),
    ("mkstemp", POSIX, 'std::string t = path + "XXXXXX"; close(mkstemp(t.data()));', True),
    ("fopen_pointer", POSIX, 'FILE* (*volatile opener)(const char*, const char*) = ::fopen;\n'
                             '    if (FILE* f = opener(path.c_str(), "w")) fclose(f);', True),
    ("std_ofstream", "fstream string", 'std::ofstream out(path); out << "x";', True),
    ("std_ifstream", "fstream string", "std::ifstream in(path); in.get();", True),
    ("listing", "filesystem string", "for (const auto& e : std::filesystem::directory_iterator(path)) (void)e;", True),
    ("openat_fdcwd", POSIX, "close(::openat(AT_FDCWD, path.c_str(), O_RDONLY));", True),
    # Doors around the symbols: a call by number, the shell, a program, a
    # call found by its name, a socket's path, a stream of another type.
    ("syscall_unlink", "sys/syscall.h unistd.h string", "syscall(SYS_unlink, path.c_str());", True),
    ("futex_wait", "atomic string", "std::atomic<int> word{int(path.size())}; word.wait(0); word.notify_all();",
     False),
    ("system_rm", "cstdlib string", 'std::system(("rm -f " + path).c_str());', True),
    ("popen_write", POSIX, 'if (FILE* p = popen(("cat > " + path).c_str(), "w")) pclose(p);', True),
    ("posix_spawnp", "spawn.h string", "pid_t pid; char* argv[] = {nullptr};\n"
                                       "    posix_spawnp(&pid, path.c_str(), nullptr, nullptr, argv, nullptr);", True),
    ("execv", POSIX, "char* argv[] = {nullptr}; execv(path.c_str(), argv);", True),
    ("dlsym_unlink", "dlfcn.h string", 'using Unlink = int (*)(const char*);\n'
                                       '    reinterpret_cast<Unlink>(dlsym(RTLD_DEFAULT, "unlink"))(path.c_str());', True),
    ("bind_path", "sys/socket.h sys/un.h unistd.h cstring string",
     "sockaddr_un a{}; a.sun_family = AF_UNIX; std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);\n"
     "    const int s = socket(AF_UNIX, SOCK_STREAM, 0); bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a); close(s);",
     True),
    ("u16_ofstream", "fstream string", "std::basic_ofstream<char16_t> out(path); out.put(u'x');", True),
    ("descriptor_only", POSIX, "char c; (void)::read(3, &c, 1); (void)::write(3, path.data(), path.size());", False),
]
FLAGS = [["-O0"], ["-O2", "-D_FILE_OFFSET_BITS=64"]]


def load(check):
    sys.dont_write_bytecode = True  # nothing left beside the script in the source tree
    spec = importlib.util.spec_from_file_location("file_calls_in_objects", check)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    check, cxx = sys.argv[1], sys.argv[2]
    module = load(check)
    with tempfile.TemporaryDirectory() as top:
        source, build = pathlib.Path(top) / "src", pathlib.Path(top) / "build"
        # (source in the tree, object in the build folder, body): each form in
        # product code, plus an unlink in the files library and in a test.
        units = []
        for flags in FLAGS:
            level = flags[0][1:]
            for name, headers, body, _ in FORMS:
                units.append((f"Core/{name}_{level}.cpp", f"CMakeFiles/nbx_core.dir/Core/{name}_{level}.cpp.o",
                              headers, body, flags))
        units.append(("platform/files/src/door.cpp", "platform/files/CMakeFiles/nbx_files.dir/src/door.cpp.o",
                      POSIX, "::unlink(path.c_str());", FLAGS[1]))
        units.append(("tests/plants_test.cpp", "tests/CMakeFiles/test_plants.dir/plants_test.cpp.o",
                      POSIX, "::unlink(path.c_str());", FLAGS[1]))
        units.append(("Core/two_calls.cpp", "CMakeFiles/nbx_core.dir/Core/two_calls.cpp.o",
                      POSIX, '::unlink(path.c_str()); ::rename(path.c_str(), "b");', FLAGS[1]))
        commands = []
        for src, obj, headers, body, flags in units:
            (source / src).parent.mkdir(parents=True, exist_ok=True)
            (build / obj).parent.mkdir(parents=True, exist_ok=True)
            includes = "".join(f"#include <{h}>\n" for h in headers.split())
            (source / src).write_text(includes + "void planted(const std::string& path) {\n    " + body + "\n}\n")
            command = [cxx, "-std=c++20", *flags, "-o", obj, "-c", str(source / src)]
            commands.append({"directory": str(build), "file": str(source / src), "command": shlex.join(command)})
        (build / "compile_commands.json").write_text(json.dumps(commands))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda c: subprocess.run(shlex.split(c["command"]), cwd=build, capture_output=True,
                                                          text=True), commands))
        failed = [f"{c['file']} did not compile:\n{r.stderr}" for c, r in zip(commands, runs) if r.returncode]
        if failed:
            print("\n".join(failed))
            return 1

        # The script as the build runs it, with its own table of allowed calls.
        run = subprocess.run([sys.executable, check, str(build), str(source)], capture_output=True, text=True)
        if run.returncode == 0:
            failed.append("the check passed")
        for src, obj, _, body, _ in units:
            form = next((f for f in FORMS if src.startswith(f"Core/{f[0]}_")), None)
            caught = form[3] if form else src.startswith("Core/")
            if (f"\n{obj}: " in "\n" + run.stdout) != caught:
                failed.append(("not caught: " if caught else "caught: ") + f"{body} ({src})")

        # A row passes its symbol in its object, and nothing else there.
        objects = module.product_objects(str(build), str(source))
        two = "CMakeFiles/nbx_core.dir/Core/two_calls.cpp.o"
        found = module.check(objects, [(two, "unlink", "a reason")])
        if any(line.startswith(two + ": unlink:") for line in found):
            failed.append("an allowed row did not pass its symbol")
        if not any(line.startswith(two + ": rename:") for line in found):
            failed.append("a row for unlink passed rename in the same object")
        if not any(line.startswith("CMakeFiles/nbx_core.dir/Core/colon_unlink_O2.cpp.o: unlink:") for line in found):
            failed.append("a row for one object passed the same symbol in another")
        # A row whose object no longer makes the call is said to be stale.
        stale = module.check(objects, [(two, "mkdir", "a reason")])
        if not any("the allowed mkdir is no longer there" in line for line in stale):
            failed.append("a row no object uses was not reported")
        # Unless the row's call is compiled in only with a flag not given.
        if module.check([o for o in objects if o[0] == two], [(two, "mkdir", "a reason", "-DNOT_GIVEN"), (two, "unlink", "a reason"),
                                  (two, "rename", "a reason")]):
            failed.append("a row for a call compiled in only with a flag not given was reported")
        # A row for a file stream's open passes it however the compiler
        # inlined it.
        streams = [o for o in objects if "/std_" in o[0]]
        if module.check(streams, [("*/std_*", "std::basic_filebuf::open", "a reason")]):
            failed.append("a row for a file stream's open did not pass it at every optimisation level")
    if failed:
        print("\n".join(failed))
        print(run.stdout)
        return 1
    print(f"{sum(f[3] for f in FORMS)} forms caught at {len(FLAGS)} optimisation levels; "
          "the files library's and the tests' objects passed; a row passes its own object and symbol only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
