#include <util/readwritefile.h>

#include <algorithm>
#include <cstdio>

std::pair<bool, std::string> ReadWholeFile(const fs::path& filename, size_t maxsize)
{
    FILE* f = fsbridge::fopen(filename, "rb");
    if (f == nullptr) return {false, {}};
    std::string contents;
    char buffer[128];
    while (contents.size() < maxsize) {
        const size_t n = std::fread(buffer, 1, std::min(sizeof(buffer), maxsize - contents.size()), f);
        if (std::ferror(f)) {
            std::fclose(f);
            return {false, {}};
        }
        contents.append(buffer, n);
        if (std::feof(f)) break;
    }
    std::fclose(f);
    return {true, std::move(contents)};
}

bool WriteWholeFile(const fs::path& filename, const std::string& data)
{
    FILE* f = fsbridge::fopen(filename, "wb");
    if (f == nullptr) return false;
    if (std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
        std::fclose(f);
        return false;
    }
    return std::fclose(f) == 0;
}
