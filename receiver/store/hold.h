// Holding what a store cannot take now: the way every writer of a store
// (the loops' StoreWriters, the expected writer) shares the spool.
//
// Order: while the spool holds anything, or an append to it is under way,
// every writer holds its points behind it instead of writing to the store,
// so that the drain writes everything in the order it was held and a store
// which refuses a sample older than its series' newest (Prometheus) takes
// every one. The check and the hold are one step (Spool::AppendIfBacklog),
// so nothing goes straight to the store between another writer's hold and
// its sync. Two requests in flight at once have no order to keep.
//
// Thread rule: any thread; the spool must outlive the Holder.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "receiver/store/points.h"
#include "receiver/store/spool.h"
#include "receiver/store/store.h"

namespace harrowlark::receiver {

class Holder {
 public:
  explicit Holder(Spool& spool) : spool_(spool) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Holds points when anything waits in the spool (true), or holds nothing
  // (false): the caller writes them to the store. Fails when they should
  // be held and cannot be (see Spool's bounds).
  base::Result<bool> HoldBehindBacklog(const Points& points) {
    return spool_.AppendIfBacklog(points);
  }
  // Holds points the store failed.
  base::Result<void> Hold(const Points& points) { return spool_.Append(points); }

 private:
  Spool& spool_;
};

// Writes points to store, or holds them (with a holder): behind a backlog
// without asking the store, or when the store fails them (a refusal is the
// store's answer, and stays one).
base::Result<void> WriteOrHold(Store& store, Holder* holder, const base::Context& ctx,
                               const Points& points);

}  // namespace harrowlark::receiver
