#include "names.h"

bool canonical_name(std::string_view name, std::string& canonical, const char*& why)
{
    canonical.clear();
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
    while (!name.empty()) {
        size_t slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            why = "has a '..' component";
            return false;
        }
        if (!canonical.empty())
            canonical += '/';
        canonical += part;
    }
    if (canonical.empty()) {
        why = "names no service";
        return false;
    }
    if (canonical.size() > max_name_length) {
        why = "is too long";
        return false;
    }
    return true;
}
