// Code placement. For the notified writes: a function marked VN_HOT goes to
// the hot text subsection, beside the others, so that one write touches few
// instruction cache lines: spread over the module, the write's code evicts
// the interpreter's own hot loop and both pay for it. Mark only functions
// that every notified dict write or list append runs.
//
// For a tight loop that runs once per character of its input: a function
// marked VN_LINE_ALIGNED starts on a cache line, so how its loop is fetched
// does not depend on where the rest of the module's code happens to put
// it. A shift of a few hundred bytes elsewhere once made such a loop a
// quarter slower with the same instructions.
#pragma once

#if defined(__GNUC__)
#define VN_HOT __attribute__((hot))
#define VN_LINE_ALIGNED __attribute__((aligned(64)))
#else
#define VN_HOT
#define VN_LINE_ALIGNED
#endif
