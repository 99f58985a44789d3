/*
 * Turns arguments into Windows command-line text and back, and handles paths as plain text without
 * asking the system. binPath passes each element through QuoteArg, and splitBinPath undoes that
 * quoting, reading the program name by simpler rules than the arguments after it. The path helpers
 * accept both slashes when they read and add a backslash when they join; ToolPath rests on them.
 */
#include "platform/windows/cmdline.h"

namespace vigrel::platform::windows {

std::string QuoteArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  if (s.find_first_of(" \t\"") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  // Length of the backslash run just before the current character. Backslashes are literal unless
  // a quotation mark follows, so the doubling has to wait until the run ends.
  std::size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The run is already written once; this doubles it and adds the escape. For a\"b one
      // backslash is out, two more follow, then the mark: a\\\"b.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, '\\');
  out += '"';
  return out;
}

std::string binPath(std::string_view exe, const std::vector<std::string>& args) {
  std::string out = QuoteArg(exe);
  for (const auto& a : args) {
    out += ' ';
    out += QuoteArg(a);
  }
  return out;
}

std::vector<std::string> splitBinPath(std::string_view s) {
  if (s.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  std::vector<std::string> argv;
  std::size_t p = 0, n = s.size();
  // The program name ends at the next quotation mark when it starts with
  // one, else at the first space; backslashes mean nothing in it.
  if (s[0] == '"') {
    std::size_t end = s.find('"', 1);
    if (end == std::string_view::npos) end = n;
    argv.emplace_back(s.substr(1, end - 1));
    p = end < n ? end + 1 : n;
  } else {
    while (p < n && s[p] != ' ' && s[p] != '\t') ++p;
    argv.emplace_back(s.substr(0, p));
  }
  while (p < n && (s[p] == ' ' || s[p] == '\t')) ++p;
  if (p >= n) return argv;

  std::string cur;
  // True while an argument is still to be stored, so trailing blanks add no empty argument but a
  // final "" does.
  bool open = true;
  int quotes = 0;
  std::size_t slashes = 0;
  while (p < n) {
    char c = s[p];
    if ((c == ' ' || c == '\t') && quotes == 0) {
      argv.push_back(cur);
      cur.clear();
      while (p < n && (s[p] == ' ' || s[p] == '\t')) ++p;
      open = p < n;
      slashes = 0;
    } else if (c == '\\') {
      cur += c;
      ++p;
      ++slashes;
    } else if (c == '"') {
      if (slashes % 2 == 0) {
        // 2n backslashes and a quotation mark: n backslashes, and the mark
        // opens or closes quoting.
        cur.resize(cur.size() - slashes / 2);
        ++quotes;
      } else {
        // 2n+1 backslashes: n backslashes and a literal quotation mark.
        cur.resize(cur.size() - slashes / 2 - 1);
        cur += '"';
      }
      ++p;
      slashes = 0;
      // Marks in a run are counted together: in "a""b" the second and third bring the count to 3,
      // which gives a literal mark and ends quoting, so the result is a"b.
      while (p < n && s[p] == '"') {
        if (++quotes == 3) {
          cur += '"';
          quotes = 0;
        }
        ++p;
      }
      // Opened and closed again: the next blank splits arguments once more.
      if (quotes == 2) quotes = 0;
    } else {
      cur += c;
      ++p;
      slashes = 0;
    }
  }
  if (open) argv.push_back(cur);
  return argv;
}

namespace {
bool isSep(char c) { return c == '\\' || c == '/'; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!isSep(out.back())) out += '\\';
  out += name;
  return out;
}

std::string DirOf(std::string_view path) {
  std::size_t i = path.find_last_of("\\/");
  if (i == std::string_view::npos) return ".";
  // "C:\x" has the folder "C:\", not "C:".
  if (i == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  // For \x the root separator itself is the folder, not an empty string.
  if (i == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, i));
}

std::string BaseOf(std::string_view path) {
  std::size_t i = path.find_last_of("\\/");
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string ToolPath(std::string_view system_dir, std::string_view name) {
  if (name.find_first_of("\\/:") != std::string_view::npos) return std::string(name);
  if (SameName(name, "powershell.exe") || SameName(name, "powershell")) {
    return JoinPath(system_dir, "WindowsPowerShell\\v1.0\\powershell.exe");
  }
  std::string file(name);
  if (file.find('.') == std::string::npos) file += ".exe";
  return JoinPath(system_dir, file);
}

}  // namespace vigrel::platform::windows
