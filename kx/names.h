// Service names as the client accepts them. The supervisor uses a name
// exactly as written, so "./web" and "web/" would be services of their own
// there; the client sends one canonical spelling instead.
#pragma once

#include <string_view>

// Longest canonical name sent: two names and a keyword must fit in one
// atomic write to the FIFO.
inline constexpr size_t max_name_length = 1024;

// The canonical form of a name into out (max_name_length + 1 bytes): no
// empty or "." components, no trailing "/". False with the reason in why
// for a name that is empty, absolute, has a ".." component, or holds a
// blank, a control character, a byte outside ASCII, ':' or ',' (the status
// file separates fields with those).
bool canonical_name(std::string_view name, char* out, const char*& why);
