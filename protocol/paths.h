// Every path of kx.master and kx derives from one root fixed at build time;
// nothing is read from the environment. The paths are defined in paths.cc,
// which each copy of the programs compiles with its own root (KX_ROOT: the
// deliverables, their test copies, the unit tests), so that everything else
// is compiled once.
#pragma once

extern const char service_root[];       // ROOT/run.d
extern const char control_path[];       // ROOT/var/run/kx.ctl
extern const char status_path[];        // ROOT/var/run/kx.status
extern const char status_temp_path[];   // ROOT/var/run/kx.status.new
extern const char state_path[];         // ROOT/var/run/kx.state
extern const char state_temp_path[];    // ROOT/var/run/kx.state.new
extern const char lock_path[];          // ROOT/var/run/kx.lock
extern const char handover_template[];  // ROOT/var/run/kx.handover.XXXXXX
extern const char log_dir[];            // ROOT/var/log/kx
