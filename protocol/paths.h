// Every path of the supervisor derives from one root fixed at build time
// (KX_ROOT, from the CMake cache); nothing is read from the environment.
#pragma once

#ifndef KX_ROOT
#error "KX_ROOT must name the root the supervisor is built for"
#endif

inline constexpr char service_root[] = KX_ROOT "/run.d";
inline constexpr char control_path[] = KX_ROOT "/var/run/kx.ctl";
inline constexpr char status_path[] = KX_ROOT "/var/run/kx.status";
inline constexpr char status_temp_path[] = KX_ROOT "/var/run/kx.status.new";
inline constexpr char lock_path[] = KX_ROOT "/var/run/kx.lock";
inline constexpr char log_dir[] = KX_ROOT "/var/log/kx";
