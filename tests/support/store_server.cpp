/*
 * Runs one server process from settings remembered at its first start, so that a restart repeats
 * them exactly. Start only stores them and hands over to Restart, which ends any running process,
 * launches a new one and polls the readiness callback.
 */
#include "tests/support/store_server.h"

#include <signal.h>

#include <stdexcept>

#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace harrowlark::testing {

StoreServer::StoreServer(int port, std::chrono::seconds stop_limit)
    : port_(port == 0 ? FreePort() : port), stop_limit_(stop_limit) {}

StoreServer::~StoreServer() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->Wait(stop_limit_);
}

std::string StoreServer::Log() const { return process_ ? process_->sofar().err : ""; }

void StoreServer::Start(std::string_view name, const std::vector<std::string>& argv,
                        const std::function<bool()>& ready, std::chrono::milliseconds limit,
                        std::chrono::milliseconds poll) {
  // ready is called again on every Restart, so what it captures must live as long as this object.
  name_ = name;
  argv_ = argv;
  ready_ = ready;
  limit_ = limit;
  poll_ = poll;
  Restart();
}

void StoreServer::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->Wait(stop_limit_);
  process_.reset();
}

void StoreServer::Restart() {
  Stop();
  process_ = std::make_unique<Process>(argv_);
  if (!WaitUntil(ready_, limit_, poll_)) {
    // process_ stays set after the throw, so a later Stop or the destructor still ends the
    // process.
    throw std::runtime_error(name_ + " did not start: " + process_->sofar().err);
  }
}

}  // namespace harrowlark::testing
