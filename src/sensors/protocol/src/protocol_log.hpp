#pragma once
// Log macros for the protocol library sources.
#if __has_include(<sorvik/common/log.hpp>)
#include <sorvik/common/log.hpp>
#else
// The common runtime is not in this tree yet: keep the calls compiling, drop the lines.
#define SORVIK_LOG_TRACE(...) ((void)0)
#define SORVIK_LOG_DEBUG(...) ((void)0)
#define SORVIK_LOG_INFO(...) ((void)0)
#define SORVIK_LOG_WARNING(...) ((void)0)
#define SORVIK_LOG_ERROR(...) ((void)0)
#endif
