// The node's identity as a piece of software: name, version number and texts, the user agent
// announced to peers and the about text of "-version". Constants only; safe from any thread.

#ifndef ORRINDEL_CLIENTVERSION_H
#define ORRINDEL_CLIENTVERSION_H

#include <string>
#include <vector>

/** The product name shown to users and in internal-bug reports. */
inline constexpr char PACKAGE_NAME[] = "Orrindel";
/** Where users report internal bugs (a build setting). */
inline constexpr char PACKAGE_BUGREPORT[] = "https://github.com/orrindel/orrindel/issues";

/** 10000 * major + 100 * minor + build: 29.6.1. Peers see it in the user agent, RPC as "version". */
inline constexpr int NODE_VERSION_NUMBER = 290601;

/** The client name, the first element of the user agent. */
extern const std::string g_client_name;

/** A copy of the full version text, fixed for the life of the process. Thread-safe. */
std::string FullVersionString();

/**
 * "/name:major.minor.build/", with "(c1; c2)" before the closing "/" when there are comments.
 * The comments are used as given; checking their characters and the length is the caller's task.
 */
std::string FormatUserAgent(const std::string& name, int version, const std::vector<std::string>& comments);

/** The copyright-holder lines, each after `prefix`, separated by "\n" (no "\n" at the end). */
std::string HolderLines(const std::string& prefix);

/** The about text of "-version", unwrapped, each line (translated) followed by "\n". */
std::string LicenceText();

#endif // ORRINDEL_CLIENTVERSION_H
