// Error values and Result.
//
// An Error is an immutable, cheaply copyable value: its text and, for a
// wrapping error, the cause it wraps. Wrapping keeps the cause findable
// through any number of layers, so callers can ask what kind of failure sits
// at the bottom of a chain (a cancellation, an expired deadline, a timeout, an
// HTTP status) without parsing text. Errors never cross a module boundary as
// exceptions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace harrowlark::base {

class Error {
 public:
  // A plain error with this text and no cause.
  static Error New(std::string text);
  // "prefix: " + cause.Text(), with cause kept as the wrapped cause.
  static Error Wrap(std::string_view prefix, Error cause);
  // "context: reason" for a system error number, e.g.
  // "open /etc/x.json: no such file or directory".
  static Error FromErrno(std::string_view context, int errnum);
  // The run's context was cancelled: "context canceled".
  static Error Canceled();
  // A deadline expired: "context deadline exceeded"; reports a timeout.
  static Error DeadlineExceeded();
  // An error that states whether it is a timeout. Plain and wrapping errors
  // have no say, so the question passes to their cause.
  static Error WithTimeout(std::string text, bool timeout);
  // An answer from a server with a status other than the one wanted.
  static Error HttpStatus(int status, std::string text);

  const std::string& Text() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const;
  // The system error number, or 0.
  int Errno() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend bool IsCanceled(const Error&);
  friend bool IsDeadlineExceeded(const Error&);
  friend bool IsTimeout(const Error&);
  friend std::optional<int> FindHttpStatus(const Error&);

  std::shared_ptr<const Node> node_;
};

// Whether a cancellation sits anywhere in the chain.
bool IsCanceled(const Error& err);
// Whether an expired deadline sits anywhere in the chain.
bool IsDeadlineExceeded(const Error& err);
// What the first error in the chain that can tell says about being a timeout;
// false when none can tell.
bool IsTimeout(const Error& err);
// The status of the first HTTP status error in the chain.
std::optional<int> FindHttpStatus(const Error& err);

template <typename T>
using Result = std::expected<T, Error>;

// return Fail("node_name is required");
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error::New(std::move(text)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

}  // namespace harrowlark::base
