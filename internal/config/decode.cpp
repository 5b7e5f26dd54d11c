#include "internal/config/decode.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"
#include "internal/config/prepare.h"

namespace harrowlark::config {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// Whether key equals name (lower-case ASCII) under Unicode simple case
// folding. Besides the ASCII capitals, only KELVIN SIGN (folds to k) and
// LATIN SMALL LETTER LONG S (folds to s) fold onto ASCII letters.
bool FoldEquals(std::string_view key, std::string_view name) {
  for (const char want : name) {
    if (key.empty()) return false;
    const base::Rune r = base::DecodeRune(key);
    char32_t c = r.code;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c == 0x212A) c = 'k';
    if (c == 0x017F) c = 's';
    if (c != static_cast<char32_t>(want)) return false;
    key.remove_prefix(r.size);
  }
  return key.empty();
}

const Field* FindField(std::string_view key) {
  for (const Field& f : kFields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : kFields) {
    if (FoldEquals(key, f.key)) return &f;
  }
  return nullptr;
}

// Decodes the file's members into a Config as the JSON reader meets them, so
// that a repeated key is applied once per occurrence, in order. The reader
// checks the whole text's syntax; a syntax error outranks a value of the
// wrong type found earlier, since nothing is decoded from invalid JSON.
class Decoder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Decoder(Config* cfg, std::string_view text, const std::vector<HugeNumber>* huge)
      : cfg_(cfg), text_(text), huge_(huge) {}

  const std::optional<std::string>& syntax_error() const { return syntax_error_; }
  const std::optional<std::string>& type_error() const { return type_error_; }

  std::string DescribeNul(std::size_t at) const {
    return DescribeSyntaxError(at + 1,
                               "syntax error while parsing value - unexpected end of input; "
                               "expected end of input");
  }

  bool null() override {
    if (depth_ == 0) return true;  // a file of only null reads as an empty object
    if (AtMember()) {
      if (auto* opt = std::get_if<std::optional<bool> Config::*>(&field_->target)) {
        (cfg_->**opt).reset();
      } else if (auto* list = std::get_if<std::vector<std::string> Config::*>(&field_->target)) {
        (cfg_->**list).clear();
      }
    } else if (AtListElement()) {
      ListElementError("null");
    }
    return true;
  }

  bool boolean(bool v) override {
    if (depth_ == 0) return TopLevelError("a boolean");
    if (AtMember()) {
      if (auto* b = std::get_if<bool Config::*>(&field_->target)) {
        cfg_->** b = v;
      } else if (auto* opt = std::get_if<std::optional<bool> Config::*>(&field_->target)) {
        cfg_->** opt = v;
      } else {
        MemberTypeError("a boolean");
      }
    } else if (AtListElement()) {
      ListElementError("a boolean");
    }
    return true;
  }

  bool number_integer(number_integer_t v) override {
    if (const std::string* huge = NextNumberHuge()) return Float(*huge);
    return Integer(v, nullptr);
  }

  bool number_unsigned(number_unsigned_t v) override {
    if (const std::string* huge = NextNumberHuge()) return Float(*huge);
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      const std::string text = std::to_string(v);
      return Integer(std::nullopt, &text);
    }
    return Integer(static_cast<std::int64_t>(v), nullptr);
  }

  bool number_float(number_float_t, const string_t& text) override {
    const std::string* huge = NextNumberHuge();
    return Float(huge != nullptr ? *huge : text);
  }

  bool string(string_t& v) override {
    if (depth_ == 0) return TopLevelError("a string");
    if (AtMember()) {
      if (auto* s = std::get_if<std::string Config::*>(&field_->target)) {
        cfg_->** s = std::move(v);
      } else {
        MemberTypeError("a string");
      }
    } else if (AtListElement()) {
      list_.push_back(std::move(v));
    }
    return true;
  }

  bool binary(binary_t&) override { return true; }  // never produced by JSON text

  bool start_object(std::size_t) override {
    if (depth_ == 1 || AtListElement()) ContainerValue("an object");
    ++depth_;
    return true;
  }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = std::move(k);
      field_ = FindField(key_);
    }
    return true;
  }

  bool end_object() override {
    --depth_;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      TopLevelError("an array");
    } else if (depth_ == 1 && field_ != nullptr &&
               std::holds_alternative<std::vector<std::string> Config::*>(field_->target)) {
      in_list_ = true;
      list_.clear();
    } else {
      ContainerValue("an array");
    }
    ++depth_;
    return true;
  }

  bool end_array() override {
    --depth_;
    if (in_list_ && depth_ == 1) {
      cfg_->*std::get<std::vector<std::string> Config::*>(field_->target) = std::move(list_);
      list_.clear();
      in_list_ = false;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    syntax_error_ = DescribeSyntaxError(position, ex.what());
    return false;
  }

 private:
  static std::string Quote(std::string_view s) { return base::Quote(s); }

  // The number the reader hands over next as written, when it is one of
  // those it got in place of a number beyond its range; else nullptr.
  const std::string* NextNumberHuge() {
    const std::size_t ordinal = numbers_++;
    if (next_huge_ < huge_->size() && (*huge_)[next_huge_].ordinal == ordinal) {
      return &(*huge_)[next_huge_++].text;
    }
    return nullptr;
  }

  // A number that the reader gave as a float, by its text.
  bool Float(const std::string& text) {
    // The reader hands over integers beyond 64 bits as floats too; only the
    // text tells them from numbers with a fraction or an exponent.
    if (text.find_first_of(".eE") == std::string::npos) return Integer(std::nullopt, &text);
    if (depth_ == 0) return TopLevelError("a number");
    if (AtMember()) {
      if (std::holds_alternative<std::int64_t Config::*>(field_->target)) {
        SetTypeError(Quote(key_) + " must be a whole number, not " + text);
      } else {
        MemberTypeError("a number");
      }
    } else if (AtListElement()) {
      ListElementError("a number");
    }
    return true;
  }

  // "line L, column C: what", with the reader's own lead ("[json.exception...]
  // parse error at ...") replaced by a position counted in bytes from the
  // offending byte, and without the reader's "last read" excerpt, which could
  // show part of a secret such as the token.
  std::string DescribeSyntaxError(std::size_t position, std::string_view what) const {
    const std::size_t at = std::min(position > 0 ? position - 1 : 0, text_.size());
    const std::size_t line_start = at == 0 ? 0 : text_.rfind('\n', at - 1) + 1;  // npos + 1 == 0
    const std::size_t line =
        1 + static_cast<std::size_t>(
                std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    if (const auto lead = what.find(": ");
        lead != std::string_view::npos && what.starts_with("[json.")) {
      what.remove_prefix(lead + 2);
    }
    std::string message(what);
    if (const auto excerpt = message.find("; last read: '"); excerpt != std::string::npos) {
      const auto next = message.rfind("'; expected ");
      message.erase(excerpt, next != std::string::npos && next > excerpt ? next + 1 - excerpt
                                                                         : std::string::npos);
    }
    // The reader takes a NUL byte for the end of the text.
    if (at < text_.size() && text_[at] == '\0') {
      if (const auto eoi = message.find("end of input"); eoi != std::string::npos) {
        message.replace(eoi, 12, "NUL byte");
      }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) +
           ": " + message;
  }

  // A value of a member of the top-level object whose key names a field.
  bool AtMember() const { return depth_ == 1 && field_ != nullptr && !in_list_; }
  // A value directly inside the array of a list field.
  bool AtListElement() const { return in_list_ && depth_ == 2; }

  bool Integer(std::optional<std::int64_t> v, const std::string* text) {
    if (depth_ == 0) return TopLevelError("a number");
    if (AtMember()) {
      if (auto* i = std::get_if<std::int64_t Config::*>(&field_->target)) {
        if (v) {
          cfg_->** i = *v;
        } else {
          SetTypeError(Quote(key_) + " is out of range for a 64-bit integer: " + *text);
        }
      } else {
        MemberTypeError("a number");
      }
    } else if (AtListElement()) {
      ListElementError("a number");
    }
    return true;
  }

  void ContainerValue(const char* what) {
    if (AtMember()) MemberTypeError(what);
    if (AtListElement()) ListElementError(what);
  }

  void MemberTypeError(const char* got) {
    const char* want = std::visit(
        [](auto member) -> const char* {
          using T = std::remove_cvref_t<decltype(std::declval<Config>().*member)>;
          if constexpr (std::is_same_v<T, std::string>) return "a string";
          if constexpr (std::is_same_v<T, std::int64_t>) return "a whole number";
          if constexpr (std::is_same_v<T, bool>) return "true or false";
          if constexpr (std::is_same_v<T, std::optional<bool>>) return "true, false or null";
          return "a list of strings";
        },
        field_->target);
    SetTypeError(Quote(key_) + " must be " + want + ", not " + got);
  }

  void ListElementError(const char* got) {
    SetTypeError(Quote(key_) + " must be a list of strings, not a list with " + got);
  }

  bool TopLevelError(const char* got) {
    SetTypeError(std::string("the file must hold a JSON object, not ") + got);
    return true;
  }

  void SetTypeError(std::string message) {
    if (!type_error_) type_error_ = std::move(message);
  }

  Config* cfg_;
  std::string_view text_;
  const std::vector<HugeNumber>* huge_;
  std::size_t numbers_ = 0;    // numbers handed over so far
  std::size_t next_huge_ = 0;  // the first of huge_ not yet handed over
  int depth_ = 0;
  std::string key_;
  const Field* field_ = nullptr;
  bool in_list_ = false;
  std::vector<std::string> list_;
  std::optional<std::string> syntax_error_;
  std::optional<std::string> type_error_;
};

}  // namespace

Result<Config> Decode(const std::string& text) {
  Config cfg;
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail(Error::New("line 1, column 1: a byte order mark is not allowed"));
  }
  const Prepared prepared = Prepare(text);
  Decoder decoder(&cfg, text, &prepared.huge);
  nlohmann::json::sax_parse(prepared.text, &decoder, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (decoder.syntax_error()) return Fail(*decoder.syntax_error());
  // The reader stops at a NUL byte as at the end of the text, so one after a
  // complete object would pass unseen.
  if (const auto nul = text.find('\0'); nul != std::string::npos) {
    return Fail(decoder.DescribeNul(nul));
  }
  if (decoder.type_error()) return Fail(*decoder.type_error());
  return cfg;
}

}  // namespace harrowlark::config
