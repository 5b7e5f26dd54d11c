#include "internal/base/error.h"

#include <cstring>

namespace harrowlark::base {

namespace {
enum class Kind : std::uint8_t { kPlain, kCanceled, kDeadlineExceeded, kHttpStatus };
}  // namespace

struct Error::Node {
  std::string text;
  Kind kind = Kind::kPlain;
  std::optional<bool> timeout;  // unset: this error cannot tell
  int errnum = 0;
  int status = 0;
  std::optional<Error> cause;

  static Error Make(Node node) { return Error(std::make_shared<const Node>(std::move(node))); }
};

const std::string& Error::Text() const { return node_->text; }
const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }
int Error::Errno() const { return node_->errnum; }

Error Error::New(std::string text) { return Node::Make({.text = std::move(text)}); }

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  return Node::Make({.text = std::move(text), .cause = std::move(cause)});
}

Error Error::FromErrno(std::string_view context, int errnum) {
  // strerrordesc_np is thread-safe and has no locale; the texts start with a
  // capital that our lower-case messages do not want.
  const char* desc = strerrordesc_np(errnum);
  std::string reason = desc != nullptr ? desc : "error " + std::to_string(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = char(reason[0] - 'A' + 'a');
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += reason;
  return Node::Make({.text = std::move(text), .errnum = errnum});
}

Error Error::Canceled() {
  return Node::Make({.text = "context canceled", .kind = Kind::kCanceled});
}

Error Error::DeadlineExceeded() {
  return Node::Make(
      {.text = "context deadline exceeded", .kind = Kind::kDeadlineExceeded, .timeout = true});
}

Error Error::WithTimeout(std::string text, bool timeout) {
  return Node::Make({.text = std::move(text), .timeout = timeout});
}

Error Error::HttpStatus(int status, std::string text) {
  return Node::Make({.text = std::move(text), .kind = Kind::kHttpStatus, .status = status});
}

bool IsCanceled(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->node_->kind == Kind::kCanceled) return true;
  }
  return false;
}

bool IsDeadlineExceeded(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->node_->kind == Kind::kDeadlineExceeded) return true;
  }
  return false;
}

bool IsTimeout(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->node_->timeout.has_value()) return *e->node_->timeout;
  }
  return false;
}

std::optional<int> FindHttpStatus(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->node_->kind == Kind::kHttpStatus) return e->node_->status;
  }
  return std::nullopt;
}

}  // namespace harrowlark::base
