#ifndef ORRINDEL_CLIENTVERSION_H
#define ORRINDEL_CLIENTVERSION_H

#include <string>

/** The product name shown to users and in internal-bug reports. */
inline constexpr char PACKAGE_NAME[] = "Orrindel";
/** Where users report internal bugs (a build setting). */
inline constexpr char PACKAGE_BUGREPORT[] = "https://github.com/orrindel/orrindel/issues";

/** A copy of the full version text, fixed for the life of the process. Thread-safe. */
std::string FullVersionString();

#endif // ORRINDEL_CLIENTVERSION_H
