#pragma once

// A function built once per instruction set, the best one picked when the program is loaded.
// ThreadSanitizer builds define SINUVO_NO_TARGET_CLONES: the loader runs the picking code
// (an ifunc resolver) before ThreadSanitizer's run time is set up, which crashes the program,
// so there the plain function is built.
#ifdef SINUVO_NO_TARGET_CLONES
#define SINUVO_TARGET_CLONES(...)
#else
#define SINUVO_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
