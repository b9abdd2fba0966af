// The benchmarks' way to run an admin command and keep what it printed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Standard output (with standard error too when asked), trailing line ends trimmed.
inline std::string RunCapture(const std::vector<std::string>& argv, bool withErrors = false)
{
    std::string cmd;
    for (const auto& a : argv)
        cmd += "'" + a + "' ";
    if (withErrors)
        cmd += "2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}
