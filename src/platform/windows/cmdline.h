#pragma once
// Windows command lines and paths as text, so the logic that builds and
// compares them runs and is tested anywhere.
#include <string>
#include <string_view>
#include <vector>

namespace vigrel::platform::windows {

// One argument quoted by the standard rules: empty becomes "", an argument
// with a space, tab or quotation mark is enclosed in quotation marks, the
// backslashes before a quotation mark and at the end are doubled, and a
// quotation mark becomes \".
std::string QuoteArg(std::string_view s);
// The executable and its arguments, each quoted, joined by single spaces:
// the service command line, compared byte for byte.
std::string binPath(std::string_view exe, const std::vector<std::string>& args);
// The standard splitting of a command line (the first element by the
// program-name rules); a blank line gives nothing.
std::vector<std::string> splitBinPath(std::string_view cmdline);

// Path text with backslashes.
std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirOf(std::string_view path);
std::string BaseOf(std::string_view path);
// ASCII case-insensitive equality, as file names compare on Windows.
bool SameName(std::string_view a, std::string_view b);

// The full path of a system tool: a bare name lives in the system
// directory (".exe" added when it has no extension), PowerShell in its
// folder below it. A name with a path is kept as it is.
std::string ToolPath(std::string_view system_dir, std::string_view name);

}  // namespace vigrel::platform::windows
