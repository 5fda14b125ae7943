#include <netbase.h>

bool IsUnixSocketPath(std::string_view) { return false; }
