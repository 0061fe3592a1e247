// The pure half of wolwait: reading a MAC address from its text and deciding
// whether a datagram is a Wake-on-LAN magic packet for it. Nothing here
// touches the network, so tests exercise it directly.
#pragma once

#include <cstddef>
#include <span>

constexpr std::size_t mac_length = 6;

// 0 to 15 for the 22 ASCII hex digits, -1 for every other byte (0 to 255).
int hex_digit_value(int c);

// Six groups of hex digits separated by exactly five non-hex bytes; an empty
// group is 0 and a long group keeps its low 8 bits. Returns 1 with all six
// bytes written, or 0 (bytes possibly partly overwritten).
int parse_mac(const char* text, std::span<unsigned char, mac_length> destination);

// True when the datagram starts with a run of at least six 0xFF bytes that is
// directly followed by sixteen copies of mac. The copies may begin at any
// 0xFF of the run from the sixth on, which matters only for a mac that
// itself starts with 0xFF.
bool is_magic_packet(std::span<const unsigned char> datagram,
                     std::span<const unsigned char, mac_length> mac);
