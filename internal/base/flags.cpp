#include "internal/base/flags.h"

#include <algorithm>
#include <array>
#include <charconv>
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

std::optional<std::int64_t> ParseInt(std::string_view v) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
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

void FlagSet::Int(std::string name, std::int64_t* target, std::int64_t def, std::int64_t min,
                  std::int64_t max, std::string usage) {
  *target = def;
  flags_.push_back(
      {std::move(name), IntTarget{target, min, max}, std::to_string(def), std::move(usage)});
}

std::string FlagSet::Named(std::string_view name) const {
  return (dashes_ == Dashes::kTwo ? "--" : "-") + std::string(name);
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
    const bool is_int = std::holds_alternative<IntTarget>(f->target);
    out += "  " + Named(f->name) +
           (is_text  ? " string"
            : is_int ? " int"
                     : "") +
           "\n    \t" + f->usage;
    if (is_text && !f->def.empty()) out += " (default " + Quote(f->def) + ")";
    if (is_int && f->def != "0") out += " (default " + f->def + ")";
    if (!is_text && !is_int && f->def == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

FlagSet::ParseResult FlagSet::Parse(std::span<const std::string> args) {
  auto fail = [this](const std::string& line) {
    return ParseResult{Outcome::kError, line + "\n" + Usage(), line};
  };
  std::vector<std::string> given;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a word or a lone "-": the flags end here
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    if (body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + Shown(arg));

    const std::size_t eq = body.find('=');
    const std::string name(body.substr(0, eq));
    const bool has_value = eq != std::string_view::npos;
    const std::string_view value = has_value ? body.substr(eq + 1) : std::string_view();

    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return {Outcome::kHelp, Usage()};
      return fail("unknown flag: " + Shown(Named(name)));
    }
    if (bool* const* b = std::get_if<bool*>(&flag->target)) {
      if (!has_value) {
        **b = true;
      } else if (const std::optional<bool> v = ParseBool(value)) {
        **b = *v;
      } else {
        return fail("invalid value " + Quote(value) + " for flag " + Named(name) +
                    ": must be true or false");
      }
      given.push_back(flag->name);
      continue;
    }
    std::string_view text;
    if (has_value) {
      text = value;
    } else if (i + 1 < args.size()) {
      text = args[++i];
    } else {
      return fail("flag needs a value: " + Named(name));
    }
    if (const IntTarget* n = std::get_if<IntTarget>(&flag->target)) {
      const std::optional<std::int64_t> v = ParseInt(text);
      if (!v || *v < n->min || *v > n->max) {
        return fail(Named(name) + " wants a whole number from " + std::to_string(n->min) + " to " +
                    std::to_string(n->max) + ", got " + Quote(text));
      }
      *n->value = *v;
    } else {
      *std::get<std::string*>(flag->target) = text;
    }
    given.push_back(flag->name);
  }
  return {Outcome::kContinue, "", "", i, std::move(given)};
}

}  // namespace harrowlark::base
