#include "marks.h"

#include <string.h>

namespace {

struct Mark {
    char token[max_mark_length + 1];
    time_t when;
};

Mark ring[marks_kept];
size_t newest = 0;   // slot of the newest mark
size_t held = 0;     // marks in the ring, the newest ones

}  // namespace

bool valid_mark_token(std::string_view token)
{
    if (token.empty() || token.size() > max_mark_length)
        return false;
    for (unsigned char c : token)
        if (c < 0x21 || c > 0x7e || c == ':' || c == ',')
            return false;
    return true;
}

void note_mark(std::string_view token, time_t now)
{
    newest = (newest + 1) % marks_kept;
    Mark& m = ring[newest];
    memcpy(m.token, token.data(), token.size());
    m.token[token.size()] = '\0';
    m.when = now;
    if (held < marks_kept)
        ++held;
}

bool prune_marks(time_t now)
{
    // The ring runs from the newest backwards, so the first mark too old
    // (or stamped after now) ends what is kept.
    for (size_t i = 0; i < held; ++i) {
        const Mark& m = ring[(newest + marks_kept - i) % marks_kept];
        if (m.when > now || now - m.when > mark_lifetime) {
            held = i;
            break;
        }
    }
    return held > 0;
}

void forget_marks() { held = 0; }

size_t kept_marks(KeptMark (&out)[marks_kept])
{
    for (size_t i = 0; i < held; ++i) {
        const Mark& m = ring[(newest + marks_kept - (held - 1 - i)) % marks_kept];
        out[i] = {m.token, m.when};
    }
    return held;
}

std::string_view MarkTokens::iterator::operator*() const { return ring[at].token; }

MarkTokens::iterator& MarkTokens::iterator::operator++()
{
    --left;
    at = (at + marks_kept - 1) % marks_kept;
    return *this;
}

MarkTokens::iterator MarkTokens::begin() const { return {held, newest}; }
