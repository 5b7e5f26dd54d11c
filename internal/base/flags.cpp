#include "internal/base/flags.h"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/quote.h"

namespace harrowlark::base {
namespace {

std::optional<bool> ParseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, v) != kTrue.end()) return true;
  if (std::ranges::find(kFalse, v) != kFalse.end()) return false;
  return std::nullopt;
}

// An argument as shown in a one-line message: as typed, or quoted when it
// holds a line break or another character that would not show.
std::string Shown(std::string_view arg) {
  std::string q = Quote(arg);
  if (q.size() == arg.size() + 2) return std::string(arg);
  return q;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), target, std::move(def), std::move(usage)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), target, def ? "true" : "false", std::move(usage)});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  const auto it = std::ranges::find(flags_, name, &Flag::name);
  return it == flags_.end() ? nullptr : &*it;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::name);
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    const bool is_text = std::holds_alternative<std::string*>(f->target);
    out += "  -" + f->name + (is_text ? " string" : "") + "\n    \t" + f->usage;
    if (is_text && !f->def.empty()) out += " (default " + Quote(f->def) + ")";
    if (!is_text && f->def == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

FlagSet::ParseResult FlagSet::Parse(std::span<const std::string> args) {
  auto fail = [this](const std::string& line) {
    return ParseResult{Outcome::kError, line + "\n" + Usage()};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a word or a lone "-": the flags end here
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--" ends the flags and is consumed
    }
    if (body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + Shown(arg));

    const std::size_t eq = body.find('=');
    const std::string name(body.substr(0, eq));
    const bool has_value = eq != std::string_view::npos;
    const std::string_view value = has_value ? body.substr(eq + 1) : std::string_view();

    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return {Outcome::kHelp, Usage()};
      return fail("unknown flag: " + Shown("-" + name));
    }
    if (bool* const* b = std::get_if<bool*>(&flag->target)) {
      if (!has_value) {
        **b = true;
      } else if (const std::optional<bool> v = ParseBool(value)) {
        **b = *v;
      } else {
        return fail("invalid value " + Quote(value) + " for flag " + Shown("-" + name) +
                    ": must be true or false");
      }
      continue;
    }
    std::string* text = std::get<std::string*>(flag->target);
    if (has_value) {
      *text = value;
    } else if (i + 1 < args.size()) {
      *text = args[++i];
    } else {
      return fail("flag needs a value: -" + name);
    }
  }
  return {Outcome::kContinue, ""};
}

}  // namespace harrowlark::base
