/*
 * Grows a Text by doubling its heap block, keeping a NUL behind the last byte so the contents also
 * serve as a C string.
 */
#include "text.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void* reallocate_or_exit(void* old, size_t size)
{
    // realloc with size 0 may return null without having failed, which would end the program here.
    void* p = realloc(old, size ? size : 1);
    if (!p) {
        fputs("kx: out of memory\n", stderr);
        exit(1);
    }
    return p;
}

namespace {

void reserve(Text& text, size_t extra)
{
    size_t need = text.size + extra + 1;
    if (need <= text.capacity)
        return;
    size_t capacity = text.capacity ? text.capacity : 64;
    // With 60 bytes held and 10 to add, need is 71 and 64 doubles to 128.
    while (capacity < need)
        capacity *= 2;
    text.data = static_cast<char*>(reallocate_or_exit(text.data, capacity));
    text.capacity = capacity;
}

}  // namespace

void append(Text& text, std::string_view bytes)
{
    reserve(text, bytes.size());
    if (!bytes.empty())
        memcpy(text.data + text.size, bytes.data(), bytes.size());
    text.size += bytes.size();
    text.data[text.size] = '\0';
}

void appendf(Text& text, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vappendf(text, format, args);
    va_end(args);
}

void vappendf(Text& text, const char* format, va_list args)
{
    va_list again;
    // The measuring pass uses up args, so the real write needs a copy taken beforehand.
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    if (n > 0) {
        reserve(text, static_cast<size_t>(n));
        vsnprintf(text.data + text.size, static_cast<size_t>(n) + 1, format, again);
        text.size += static_cast<size_t>(n);
    }
    va_end(again);
}

void free_text(Text& text)
{
    free(text.data);
    text = Text{};
}
