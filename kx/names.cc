/*
 * Checks every byte of a name first, then rebuilds it component by component in one pass, so that
 * "a//./b/" and "a/b" come out the same.
 */
#include "names.h"

#include <string.h>

bool canonical_name(std::string_view name, char* out, const char*& why)
{
    out[0] = '\0';
    if (name.empty()) {
        why = "empty name";
        return false;
    }
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7f) {
            why = "contains a blank or a byte that is not printable";
            return false;
        }
        if (c == ':' || c == ',') {
            why = "contains ':' or ','";
            return false;
        }
    }
    if (name.front() == '/') {
        why = "is absolute (names are relative to the service root)";
        return false;
    }
    size_t size = 0;
    while (!name.empty()) {
        size_t slash = name.find('/');
        size_t length = slash == std::string_view::npos ? name.size() : slash;
        std::string_view part(name.data(), length);
        // Without a further slash the whole rest is consumed, which ends the loop; part still
        // views the caller's bytes.
        name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            why = "has a '..' component";
            return false;
        }
        // The joining slash counts from the second component on; a total of exactly
        // max_name_length passes and leaves out's last byte for the terminator.
        if (size + (size ? 1 : 0) + part.size() > max_name_length) {
            why = "is too long";
            return false;
        }
        if (size)
            out[size++] = '/';
        memcpy(out + size, part.data(), part.size());
        size += part.size();
    }
    out[size] = '\0';
    // Input such as "." or "./." gets here, every component having been skipped.
    if (size == 0) {
        why = "names no service";
        return false;
    }
    return true;
}
