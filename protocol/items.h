// The items of a record in the state file (state_line.h) that the features
// of kx.master publish and kx reads: one name for both programs.
//
//   respawn           the directory asks for it to be kept running
//   restart-at=TIME   down, and started again at TIME (seconds since the epoch)
//   deaths=N          quick deaths in a row so far (absent: none)
//   restarts=N        automatic starts since it was last started by name
//   failed            given up after too many quick deaths in a row: not
//                     started again until a start by name
//   notify            it reports readiness (notification-fd)
//   ready             it has reported readiness, and its run process lives
//   adopted           its run process was left running by an earlier
//                     supervisor that ended without handing it over, and was
//                     found still alive and still that service's process
//                     when this one started (no child of ours)
//   logger=PID        it is logged through its logger, which runs as PID
//   logger-down       it is logged through a logger that does not run now
//
// A service that does not declare readiness is ready whenever it is up.
#pragma once

#include <stdint.h>

#include <string_view>

inline constexpr std::string_view item_respawn = "respawn";
inline constexpr std::string_view item_restart_at = "restart-at";
inline constexpr std::string_view item_deaths = "deaths";
inline constexpr std::string_view item_restarts = "restarts";
inline constexpr std::string_view item_failed = "failed";
inline constexpr std::string_view item_notify = "notify";
inline constexpr std::string_view item_ready = "ready";
inline constexpr std::string_view item_adopted = "adopted";
inline constexpr std::string_view item_logger = "logger";
inline constexpr std::string_view item_logger_down = "logger-down";
