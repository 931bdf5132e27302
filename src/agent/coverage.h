// Coverage bookkeeping: the heartbeat file "coverage_alive" and the
// CoverageGap events of the start-up check and of the loop's heartbeat step.
//
// Main thread only. Times come in as parameters (from the injectable Clock)
// so tests can drive hours of agent time.
#pragma once

#include "agent/file_snapshot.h"
#include "agent/session_store.h"
#include "base/datetime.h"
#include "base/failure_note.h"
#include "platform/clock.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvane {

inline constexpr int64_t kHeartbeatSpacingSecs = 60;  // whole seconds between heartbeats
inline constexpr int64_t kGapThresholdSecs = 181;     // a silence this long is a gap

inline constexpr const char* kReasonNotRunning = "Corvane was not running";
inline constexpr const char* kReasonSuspended = "machine asleep or suspended";

// Writes t in the "+00:00" form, no line end, to "<data_dir>/coverage_alive"
// (replaced whole through a synced temporary, mode 0666 before the umask).
// Error: the system's text. With a FailureNote, the first of a run of
// failures is said ("[corvane-agent] could not write {path}: {}").
Status touch_coverage_alive(const std::filesystem::path& data_dir, UtcTime t);
void touch_coverage_alive(const std::filesystem::path& data_dir, UtcTime t, FailureNote& failure);

// The last heartbeat: the trimmed content of "coverage_alive" read as one
// RFC 3339 date-time; none when missing, unreadable, not UTF-8 or not that.
std::optional<UtcTime> read_coverage_alive(const std::filesystem::path& data_dir);

// Start-up gap check, once, after today's session is open and the snapshot
// is loaded. When the heartbeat is 181 whole seconds or more before
// startup_time, records a CoverageGap ("Corvane was not running") and prints
// "[corvane-agent] coverage gap on startup: ~{} min not monitored", or on a
// failed recording "[corvane-agent] could not record startup coverage gap:
// {}". Always writes startup_time as the heartbeat; the caller sets
// last_tick to startup_time.
void startup_gap_check(const std::filesystem::path& data_dir, const FileSnapshot& snapshot, DaySession& session,
                       UtcTime startup_time, FailureNote& heartbeat_failure);

// The heartbeat step of every loop tick. Does nothing while last_tick is
// less than 60 whole seconds before now (or after it). Otherwise, when the
// silence is 181 s or more, records a CoverageGap ("machine asleep or
// suspended") from last_tick to now and prints "[corvane-agent] coverage gap
// (suspension): ~{} min" (a gap the session file cannot take yet is held by
// the session store; one lost past its bounds is not tried again). Then
// moves last_tick to now and writes the heartbeat.
//
// A loop that was busy is not a machine asleep: the monotonic clock stands
// still while the machine sleeps, so the time it moved since the last
// heartbeat, beyond the 60 s spacing, was spent awake and is taken off the
// silence before it is held against the threshold. last_tick_monotonic is
// the monotonic time of last_tick (none before the first step: it starts
// counting then) and moves with it.
// Result: whether a gap was recorded (the tick rebuilds the menu then).
bool heartbeat_step(const std::filesystem::path& data_dir, const FileSnapshot& snapshot, DaySession& session,
                    UtcTime& last_tick, UtcTime now,
                    std::optional<std::chrono::steady_clock::time_point>& last_tick_monotonic,
                    std::chrono::steady_clock::time_point now_monotonic, FailureNote& heartbeat_failure);

}  // namespace corvane
