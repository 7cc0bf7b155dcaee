// Code placement for the notified writes. A function marked VN_HOT goes to
// the hot text subsection, beside the others, so that one write touches few
// instruction cache lines: spread over the module, the write's code evicts
// the interpreter's own hot loop and both pay for it. Mark only functions
// that every notified dict write or list append runs.
#pragma once

#if defined(__GNUC__)
#define VN_HOT __attribute__((hot))
#else
#define VN_HOT
#endif
