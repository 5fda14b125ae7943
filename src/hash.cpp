#include <hash.h>

uint256 HashWriter::GetHash()
{
    uint256 result;
    m_ctx.Finalize(result.data());
    m_ctx.Reset().Write(result.data(), result.size()).Finalize(result.data());
    return result;
}

uint256 HashWriter::GetSHA256()
{
    uint256 result;
    m_ctx.Finalize(result.data());
    return result;
}

uint256 Hash(std::span<const std::byte> a)
{
    HashWriter w;
    w.write(a);
    return w.GetHash();
}

uint256 Hash(std::span<const std::byte> a, std::span<const std::byte> b)
{
    HashWriter w;
    w.write(a);
    w.write(b);
    return w.GetHash();
}
