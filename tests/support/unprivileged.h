// Runs a check as an unprivileged user, so that file permissions bite even when the
// tests run as root (as CI does).
#pragma once

#include <functional>
#include <string>

namespace velmora::testsupport {

// Forks; the child drops to nobody when it is root, runs fn and exits with its result.
// Whatever fn puts in its text comes back in out. Returns the child's exit code, or -1.
int RunUnprivileged(const std::function<int(std::string& out)>& fn, std::string& out);

// A new folder under /tmp that every user may write (for files the child must reach).
std::string MakeSharedTempDir(const std::string& prefix);

} // namespace velmora::testsupport
