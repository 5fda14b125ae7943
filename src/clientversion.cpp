#include <clientversion.h>

namespace {

// "v", the version number, a dot, the lower-case product name and the release date stamp.
const std::string g_full_version{"v29.6.1.orrindel20261104"};

} // namespace

std::string FullVersionString()
{
    return g_full_version;
}
