// The spool's cursors on disk: how far one reader of the log has come, in a
// file of its own that is replaced whole, so that a crash leaves either the
// old position or the new one.
//
// A cursor's file is "position" for the default cursor (the one file of a
// spool written before cursors had names, read as it is) and
// "position-NAME" for a cursor named NAME. Each holds "SEGMENT OFFSET\n".
//
// Thread rule: plain functions; one writer per cursor at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "receiver/store/env.h"
#include "receiver/store/segment_log.h"

namespace harrowlark::receiver {

// The cursor a spool written by a gateway that knew one reader has.
inline constexpr std::string_view kDefaultCursor = "";

// Whether name can name a cursor: "" or 1 to 64 of [a-z0-9_].
bool ValidCursorName(std::string_view name);
// The file the cursor is kept in, inside the spool's directory.
std::string CursorFile(std::string_view name);

// Writes pos to a new file, fdatasyncs it, renames it over the cursor's
// file and fsyncs the directory; fails naming the step and the file, with
// the failed call's errno.
base::Result<void> SaveCursor(Env& env, const std::string& dir, std::string_view name,
                              LogPosition pos);
// The cursor's saved position; none when it has no file yet. A file that
// cannot be read as a position is none too, and problem says why.
std::optional<LogPosition> LoadCursor(Env& env, const std::string& dir, std::string_view name,
                                      std::string& problem);

}  // namespace harrowlark::receiver
