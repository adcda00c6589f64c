#pragma once
// Runs the headless host as a child process and keeps its output lines.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/other_user_programs.h"

namespace nbx::test {

struct HostRun {
    int exit_code = -1;
    std::vector<std::string> lines;

    // The lines that start with "[kind] ", without that prefix.
    std::vector<std::string> of(const std::string& kind) const {
        std::vector<std::string> out;
        const std::string prefix = "[" + kind + "] ";
        for (const std::string& l : lines)
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l.substr(prefix.size()));
        return out;
    }
    // Index of the first line containing `text` (from `from` on), or -1.
    int find(const std::string& text, int from = 0) const {
        for (int i = from; i < static_cast<int>(lines.size()); ++i)
            if (lines[static_cast<size_t>(i)].find(text) != std::string::npos) return i;
        return -1;
    }
    bool has(const std::string& text) const { return find(text) >= 0; }
    std::string text() const {
        std::string s;
        for (const std::string& l : lines) s += l + "\n";
        return s;
    }
};

// `args` are passed through a shell: quote what needs it. `prefix` goes
// before the program (such as "env -u DISPLAY"); a prefix that runs it as
// the other user runs copies of the build's programs that user can reach
// (other_user_programs.h). Standard error is kept
// with the output. Any program of the project (a tool) runs so; the host
// with run_host.
inline HostRun run_program(const std::string& exe, const std::string& args, const std::string& prefix = "") {
    HostRun r;
    const std::string cmd = command_line(prefix, exe, args) + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    std::string line;
    for (int c; (c = std::fgetc(p)) != EOF;) {
        if (c == '\n') {
            r.lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) r.lines.push_back(line);
    const int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The host, given a minute at most.
inline HostRun run_host(const std::string& exe, const std::string& args, const std::string& prefix = "") {
    return run_program(exe, "--timeout 60 " + args, prefix);
}

}  // namespace nbx::test
