// A growable byte buffer on the heap. The client keeps clear of the C++
// library's containers: their out-of-range and allocation paths throw, and
// throwing would drag the unwinder and the dynamic loader into a program
// that must need nothing but the C library.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include <string_view>

struct Text {
    char* data = nullptr;   // NUL-terminated once anything was appended
    size_t size = 0;
    size_t capacity = 0;
};

void append(Text& text, std::string_view bytes);
void appendf(Text& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vappendf(Text& text, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void free_text(Text& text);
inline std::string_view view(const Text& text) { return {text.data ? text.data : "", text.size}; }
inline const char* c_str(const Text& text) { return text.data ? text.data : ""; }

// malloc or realloc that ends the program with a message instead of
// returning null.
void* reallocate_or_exit(void* old, size_t size);
