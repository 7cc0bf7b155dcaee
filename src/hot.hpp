// Code placement. For the notified writes and the constructs: a function
// marked VN_HOT goes to the hot text subsection, beside the others, so that
// one write or construct touches few instruction cache lines: spread over
// the module, its code evicts the interpreter's own hot loop and both pay
// for it. Mark only functions that every notified dict write or list
// append runs, every object construct by keywords, or every dict construct.
//
// For a tight loop that runs once per character of its input, or a long
// function that every write of a kind runs through: a function marked
// VN_LINE_ALIGNED starts on a cache line, so how it is fetched does not
// depend on where the rest of the module's code happens to put it. A shift
// of a few hundred bytes elsewhere once made such a loop a quarter slower
// with the same instructions.
//
// For a loop of a few instructions per item of a container, whose body the
// function's prologue would push off a line's start: a function marked
// VN_LOOP_LINE_ALIGNED stays out of line and its loops start on a cache
// line. The same shift elsewhere once made such a loop half slower.
//
// For code that must keep its cache sets whatever the rest of the module
// does: a function marked VN_PAGE_ALIGNED starts on a page, and so does the
// text of its unit, so every function of that unit (and of the units linked
// right after it) maps to the same cache sets from build to build. The
// to-JSON walk is laid out so (see CMakeLists.txt): its code per node shares
// the cache with the interpreter's dict writes and attribute reads, which
// fill some cache sets nearly alone, and a walk whose code met them there
// missed the cache at every node. The hot text starts on a page too (a pad
// in src/module.cpp, the unit linked first, places its functions at a
// measured offset into that page), so that the cold text before it, which
// every fix of an error road changes, does not move the hot functions to
// other sets. Mark a function without a cold part: the
// compiler aligns that part to a page as well, in the cold text that every
// unit shares, and so moves all the code after it.
#pragma once

#if defined(__GNUC__)
#define VN_HOT __attribute__((hot))
#define VN_LINE_ALIGNED __attribute__((aligned(64)))
#define VN_PAGE_ALIGNED __attribute__((aligned(4096)))
#else
#define VN_HOT
#define VN_LINE_ALIGNED
#define VN_PAGE_ALIGNED
#endif

#if defined(__GNUC__) && !defined(__clang__)
#define VN_LOOP_LINE_ALIGNED __attribute__((noinline, optimize("align-loops=64")))
#elif defined(__GNUC__)
#define VN_LOOP_LINE_ALIGNED __attribute__((noinline, aligned(64)))
#else
#define VN_LOOP_LINE_ALIGNED
#endif
