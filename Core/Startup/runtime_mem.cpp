// Byte copy and fill as the compiler calls them, written small: the library versions are
// tuned for speed and take about 300 bytes of flash.
#include <stddef.h>

extern "C" {
// Kept as plain loops: the compiler must not turn them back into calls to themselves.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memset(void* dest, int value, size_t count) {
    auto* d = static_cast<unsigned char*>(dest);
    while (count-- != 0U) *d++ = static_cast<unsigned char>(value);
    return dest;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memcpy(void* dest, const void* src, size_t count) {
    auto* d = static_cast<unsigned char*>(dest);
    const auto* s = static_cast<const unsigned char*>(src);
    while (count-- != 0U) *d++ = *s++;
    return dest;
}
}
