// Path and text helpers shared by every program: joining a folder and a name, taking a
// file's name or folder from a path (either separator), ASCII case and blanks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::platform {

// dir with the platform's separator ensured at its end ("" stays "").
std::string WithSeparator(std::string dir);
// dir and name joined by one separator; name's "/" and "\" stay as they are.
std::string JoinPath(const std::string& dir, const std::string& name);
// What follows the last "/" or "\" (the whole path when there is none).
std::string FileNameOf(const std::string& path);
// Up to and including the last "/" or "\" ("" when there is none).
std::string FolderOf(const std::string& path);

// "/" turned into the platform's separator (Windows: "\\").
std::string NativeSeparators(std::string path);

// Length of the well-formed UTF-8 sequence at text[i] that is no control character (C0,
// DEL or C1, which forge lines in logs and terminals); 0 when there is none.
std::size_t CleanUtf8Sequence(std::string_view text, std::size_t i);

// ASCII letters only: UTF-8 text passes through untouched.
std::string AsciiLower(std::string text);
// Blanks, tabs, CR and LF off both ends.
std::string Trim(std::string_view text);

} // namespace velmora::platform
