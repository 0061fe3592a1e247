// kx status -o FIELD,...: the stable form of the status for scripts. One
// line per service, the chosen fields in the order given, separated by one
// blank, no heading; a field that has no value is "-". No value holds a
// blank (names cannot), so a line splits at blanks.
#pragma once

#include <stddef.h>

#include <string_view>

#include "protocol/status_line.h"

struct FieldList {
    static constexpr size_t most = 32;
    unsigned char ids[most];
    size_t count = 0;
};

// The names of the fields, as the usage text lists them.
extern const char field_names[];

// "name,state,pid": false, with the first word that is not a field (or the
// whole text when it is empty or lists too many) in bad.
bool parse_fields(std::string_view text, FieldList& fields, std::string_view& bad);

// The line of one service on standard output: its record, or null for a
// service that never ran under this supervisor, called name.
void print_fields(const FieldList& fields, const StatusLine* r, std::string_view name);
