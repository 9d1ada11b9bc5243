#pragma once

// The shared object is built with hidden visibility; what native code may
// link against is marked with RTS_EXPORT.
#if defined(__GNUC__)
#define RTS_EXPORT __attribute__((visibility("default")))
#else
#define RTS_EXPORT
#endif
