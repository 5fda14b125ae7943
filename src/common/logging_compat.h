#ifndef ORRINDEL_COMMON_LOGGING_COMPAT_H
#define ORRINDEL_COMMON_LOGGING_COMPAT_H

// Until the logger is part of the build, configuration messages go to the error stream.
#if __has_include(<logging.h>)
#include <logging.h>
#else
#include <textformat.h>

#include <iostream>

#define LogInfo(...) (std::cerr << ::textformat::format(__VA_ARGS__) << '\n')
#define LogWarning(...) (std::cerr << ::textformat::format(__VA_ARGS__) << '\n')
#endif

#endif // ORRINDEL_COMMON_LOGGING_COMPAT_H
