// Any text as a per-node tokens file: it is refused with one line that names
// where, or every NODE TOKEN line in it lets its node post with its token,
// and only its node.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "receiver/tokens.h"

namespace {

// The words of a line as the file's format splits them, independently of
// the parser.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t\r", i);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t\r", start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    i = end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using harrowlark::receiver::Tokens;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tokens = Tokens::Parse(text);
  if (!tokens) {
    const std::string& e = tokens.error().Text();
    if (e.find('\n') != std::string::npos) std::abort();
    if (e != "no NODE TOKEN line" && !e.starts_with("line ")) std::abort();
    return 0;
  }
  std::size_t lines = 0;
  const auto fleet = tokens->Fleet();
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    const auto words = Words(text.substr(at, nl - at));
    at = nl + 1;
    if (words.empty() || words[0].starts_with('#')) continue;
    if (words.size() < 2) std::abort();  // a file with such a line is refused
    ++lines;
    if (!tokens->Known(words[1])) std::abort();
    if (tokens->Check(words[1], words[0]) != Tokens::Verdict::kAccepted) std::abort();
    // The node's labels are the line's words after its token, each one a
    // label CheckLabel takes.
    std::vector<harrowlark::receiver::Label> labels;
    for (std::size_t i = 2; i < words.size(); ++i) {
      harrowlark::receiver::Label l;
      if (harrowlark::receiver::CheckLabel(words[i], l)) std::abort();
      labels.push_back(std::move(l));
    }
    std::ranges::sort(labels, {}, &harrowlark::receiver::Label::name);
    const auto it = std::ranges::find(fleet, words[0], &harrowlark::receiver::FleetNode::node);
    if (it == fleet.end() || it->labels != labels) std::abort();
  }
  if (lines == 0 || lines != tokens->nodes()) std::abort();
  // A token that no line holds is no one's.
  if (tokens->Check(std::string_view("\n"), "any") != Tokens::Verdict::kUnknownToken) std::abort();
  return 0;
}
