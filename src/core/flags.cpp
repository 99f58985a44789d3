/*
 * Parses command-line options into variables owned by the caller. Registration writes the default
 * to the target at once and files a Flag under its name, so an option that is not given needs no
 * further step. Parse then calls parseOne repeatedly, which moves the shared index past whatever
 * it consumes and hands values to setValue for conversion. The first argument that is not an
 * option ends the loop, and the rest become Args. Targets set before an error keep their new
 * values.
 */
#include "core/flags.h"

#include <cstdio>

#include "core/strings.h"

namespace vigrel {

// Registering a name a second time replaces the earlier entry, in all three methods.
void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Flag::kString, name, std::move(usage), std::move(def), target};
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Flag::kBool, name, std::move(usage), def ? "true" : "false", target};
}

void FlagSet::Int(std::string name, long long* target, long long def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Flag::kInt, name, std::move(usage), std::to_string(def), target};
}

// The target is an untyped pointer, so the cast relies on kind matching the type it was registered
// with. A value that does not parse leaves the target unchanged and puts the reason in error_.
bool FlagSet::setValue(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Flag::kString:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Flag::kBool: {
      static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (auto* t : kTrue) {
        if (value == t) {
          *static_cast<bool*>(f.target) = true;
          return true;
        }
      }
      for (auto* t : kFalse) {
        if (value == t) {
          *static_cast<bool*>(f.target) = false;
          return true;
        }
      }
      error_ = "invalid boolean value " + Quote(value) + " for -" + f.name + ": parse error";
      return false;
    }
    case Flag::kInt: {
      std::int64_t v;
      if (!ParseInt(value, v)) {
        error_ = "invalid value " + Quote(value) + " for flag -" + f.name + ": parse error";
        return false;
      }
      *static_cast<long long*>(f.target) = v;
      return true;
    }
  }
  return false;
}

// Returns false when parsing stops (out tells why).
bool FlagSet::parseOne(std::size_t& i, const std::vector<std::string>& args, Outcome& out) {
  const std::string& s = args[i];
  // The index stays put and out stays Ok, so this argument becomes the first of Args.
  if (s.size() < 2 || s[0] != '-') return false;  // not an option, or a lone "-"
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      ++i;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Rejects forms such as "---x" and "-=5".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    error_ = "bad flag syntax: " + s;
    out = Outcome::Error;
    return false;
  }
  ++i;
  bool hasValue = false;
  std::string value;
  // Splits at the first "=", so "-a=b=c" gives a the value "b=c", and "-a=" gives an explicit
  // empty value.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Looked at only after the lookup fails, so a program can register its own "h" or "help".
    if (name == "help" || name == "h") {
      out = Outcome::Help;
      return false;
    }
    error_ = "flag provided but not defined: -" + name;
    out = Outcome::Error;
    return false;
  }
  Flag& f = it->second;
  // A switch never takes the next argument: "-v false" sets v to true, and "false" then ends the
  // parsing as the first of Args.
  if (f.kind == Flag::kBool) {
    if (hasValue) {
      if (!setValue(f, value)) {
        out = Outcome::Error;
        return false;
      }
    } else {
      *static_cast<bool*>(f.target) = true;
    }
  } else {
    if (!hasValue) {
      if (i >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        out = Outcome::Error;
        return false;
      }
      // Taken as it stands, even with a leading dash, so "-n -5" passes "-5" as the value of n.
      value = args[i++];
    }
    if (!setValue(f, value)) {
      out = Outcome::Error;
      return false;
    }
  }
  given_[name] = true;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  error_.clear();
  std::size_t i = 0;
  Outcome out = Outcome::Ok;
  while (i < args.size()) {
    if (!parseOne(i, args, out)) break;
  }
  // Leaves Args empty after Help or Error.
  if (out != Outcome::Ok) return out;
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the help text names the value, as in "the `code`".
    std::string usage = f.usage;
    std::string type = f.kind == Flag::kString ? "string" : f.kind == Flag::kInt ? "int" : "";
    // With both quotes present, "the `code` to use" gives the type "code" and the text "the code
    // to use". A single quote is left in the text.
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        type = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + type + usage.substr(b + 1);
      }
    }
    // The length decides the layout below: "  -v" is 4 characters and keeps its help beside it,
    // while "  -n int" is 8 and moves it to the next line.
    if (!type.empty()) line += " " + type;
    // One-letter switches keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // The replacement is 6 characters long and itself starts with a newline. Stepping over all 6
    // keeps the search from finding that newline again and looping forever.
    for (std::size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    bool zero = f.def.empty() || f.def == "false" || f.def == "0";
    if (!zero) {
      if (f.kind == Flag::kString) {
        line += " (default " + Quote(f.def) + ")";
      } else {
        line += " (default " + f.def + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + Defaults(); }

int FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  switch (Parse(args)) {
    case Outcome::Ok:
      return -1;
    case Outcome::Help:
      std::fputs(Usage().c_str(), stderr);
      return 0;
    case Outcome::Error:
      std::fputs((error_ + "\n" + Usage()).c_str(), stderr);
      return 2;
  }
  return 2;
}

}  // namespace vigrel
