/*
 * Builds the programs' fixed paths at compile time by joining the string literal KX_ROOT to each
 * suffix.
 */
#include "protocol/paths.h"

#ifndef KX_ROOT
#error "KX_ROOT must name the root the programs are built for"
#endif

const char service_root[] = KX_ROOT "/run.d";
const char control_path[] = KX_ROOT "/var/run/kx.ctl";
const char status_path[] = KX_ROOT "/var/run/kx.status";
const char status_temp_path[] = KX_ROOT "/var/run/kx.status.new";
const char state_path[] = KX_ROOT "/var/run/kx.state";
const char state_temp_path[] = KX_ROOT "/var/run/kx.state.new";
const char lock_path[] = KX_ROOT "/var/run/kx.lock";
// Ends in the six X that mkstemp requires; it overwrites them, so it needs a writable copy.
const char handover_template[] = KX_ROOT "/var/run/kx.handover.XXXXXX";
const char log_dir[] = KX_ROOT "/var/log/kx";
