/*
 * Routes one write to the store, the spool or one after the other, and decides which error the
 * caller sees.
 */
#include "receiver/store/hold.h"

namespace harrowlark::receiver {

base::Result<void> WriteOrHold(Store& store, Holder* holder, const base::Context& ctx,
                               const Points& points) {
  if (holder != nullptr) {
    auto held = holder->HoldBehindBacklog(points);
    if (!held) return base::Fail(held.error());
    if (*held) return {};
  }
  auto written = store.Write(ctx, points);
  // Cancellation, like a refusal, returns the store's error and leaves nothing held.
  if (written || holder == nullptr || IsRefusal(written.error()) || ctx.Canceled()) {
    return written;
  }
  return holder->Hold(points);
}

}  // namespace harrowlark::receiver
