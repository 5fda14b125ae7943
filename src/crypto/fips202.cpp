#include <crypto/fips202.h>

#include <crypto/cleanse.h>
#include <crypto/sha3.h>

#include <algorithm>
#include <cassert>
#include <bit>
#include <cstring>

namespace {

constexpr uint8_t SHAKE_DOMAIN = 0x1f;
constexpr uint8_t SHA3_DOMAIN = 0x06;

uint64_t (&Lanes(Keccak26& k))[25] { return k.s; }
uint64_t (&Lanes(Keccak25& k))[25] { return k.s; }

uint64_t LoadLE64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

void ExtractBytes(const uint64_t* s, size_t pos, uint8_t* out, size_t len)
{
    if constexpr (std::endian::native == std::endian::little) {
        // The lanes are stored in output byte order already.
        std::memcpy(out, reinterpret_cast<const uint8_t*>(s) + pos, len);
    } else {
        for (size_t i = 0; i < len; ++i, ++pos) out[i] = uint8_t(s[pos >> 3] >> (8 * (pos & 7)));
    }
}

/** XORs len bytes into the state from byte position pos on (lanes little-endian): bytes up to the
 *  next lane boundary, then whole lanes, then the bytes of a last partial lane. Callers absorb
 *  messages in pieces of any length (a 2-byte prefix, a 64-byte digest, a 768-byte packing), so
 *  every piece gets the lane path for all its whole lanes. */
void XorBytes(uint64_t* s, size_t pos, const uint8_t* in, size_t len)
{
    for (; len > 0 && (pos & 7) != 0; --len, ++pos, ++in) s[pos >> 3] ^= uint64_t{*in} << (8 * (pos & 7));
    for (; len >= 8; len -= 8, pos += 8, in += 8) s[pos >> 3] ^= LoadLE64(in);
    for (size_t b = 0; b < len; ++b) s[pos >> 3] ^= uint64_t{in[b]} << (8 * b);
}

void IncInit(Keccak26& k) { std::memset(&k, 0, sizeof(k)); }

void IncAbsorb(Keccak26& k, size_t rate, const uint8_t* in, size_t len)
{
    size_t c = k.count;
    while (c + len >= rate) {
        XorBytes(k.s, c, in, rate - c);
        in += rate - c;
        len -= rate - c;
        KeccakF1600(Lanes(k));
        c = 0;
    }
    XorBytes(k.s, c, in, len);
    k.count = c + len;
}

/** The padding: the domain bits after the last message byte at position pos, the final 1 bit at
 *  the end of the rate (every rate is whole lanes). */
void Pad(uint64_t* s, size_t rate, size_t pos, uint8_t domain)
{
    s[pos >> 3] ^= uint64_t{domain} << (8 * (pos & 7));
    s[rate / 8 - 1] ^= uint64_t{0x80} << 56;
}

void IncFinalize(Keccak26& k, size_t rate, uint8_t domain)
{
    Pad(k.s, rate, k.count, domain);
    k.count = 0;
}

void IncSqueeze(uint8_t* out, size_t len, Keccak26& k, size_t rate)
{
    size_t c = k.count;
    const size_t first = std::min(len, c);
    ExtractBytes(k.s, rate - c, out, first);
    out += first;
    len -= first;
    c -= first;
    while (len > 0) {
        KeccakF1600(Lanes(k));
        const size_t take = std::min(len, rate);
        ExtractBytes(k.s, 0, out, take);
        out += take;
        len -= take;
        c = rate - take;
    }
    k.count = c;
}

void BlockAbsorb(uint64_t (&s)[25], size_t rate, const uint8_t* in, size_t len, uint8_t domain)
{
    std::memset(s, 0, sizeof(s));
    while (len >= rate) {
        XorBytes(s, 0, in, rate);
        KeccakF1600(s);
        in += rate;
        len -= rate;
    }
    // The last partial block goes straight into the state: no padded copy of (secret) input on the stack.
    XorBytes(s, 0, in, len);
    Pad(s, rate, len, domain);
}

void BlockSqueeze(uint8_t* out, size_t nblocks, uint64_t (&s)[25], size_t rate)
{
    for (size_t i = 0; i < nblocks; ++i) {
        KeccakF1600(s);
        ExtractBytes(s, 0, out, rate);
        out += rate;
    }
}

/** The block-form absorb of four inputs of one length into interleaved states. Whole lanes go in
 *  directly; only the last partial lane of each input is assembled bytewise. Until the first
 *  permutation the lanes are written rather than cleared and then added to: for the 34- and 66-byte
 *  seeds of ML-DSA, clearing the 800-byte state first cost more than all the rest of the absorb. */
void BlockAbsorbX4(uint64_t (&s)[25][4], size_t rate, const uint8_t* const in[4], size_t len, uint8_t domain)
{
    size_t off = 0;
    auto put = [&s, &off](size_t k, int j, uint64_t v) { s[k][j] = off == 0 ? v : s[k][j] ^ v; };
    for (; len - off >= rate; off += rate) {
        for (size_t k = 0; k < rate / 8; ++k)
            for (int j = 0; j < 4; ++j) put(k, j, LoadLE64(in[j] + off + 8 * k));
        if (off == 0) std::memset(s[rate / 8], 0, sizeof(s[0]) * (25 - rate / 8));
        KeccakF1600x4(s);
    }
    const size_t rest = len - off, whole = rest / 8, tail = rest % 8;
    for (size_t k = 0; k < whole; ++k)
        for (int j = 0; j < 4; ++j) put(k, j, LoadLE64(in[j] + off + 8 * k));
    for (int j = 0; j < 4; ++j) {
        const uint8_t* p = in[j] + off + 8 * whole;
        uint64_t last = uint64_t{domain} << (8 * tail);
        for (size_t b = 0; b < tail; ++b) last |= uint64_t{p[b]} << (8 * b);
        put(whole, j, last);
    }
    if (off == 0) std::memset(s[whole + 1], 0, sizeof(s[0]) * (24 - whole));
    for (int j = 0; j < 4; ++j) s[rate / 8 - 1][j] ^= uint64_t{0x80} << 56;
}

/** Lays the rider's next input into its state, up to the end of the block or of what is written of an
 *  open input; pads the block where a complete input ends inside it. */
void RiderLay(Shake256Rider& r)
{
    uint64_t (&s)[25] = Lanes(r.m_ctx.m_ctx);
    while (r.m_count < SHAKE256_RATE && r.m_next < r.m_pieces) {
        const size_t left = r.m_piece_len[r.m_next] - r.m_offset;
        if (left == 0) {
            if (r.m_open && r.m_next + 1 == r.m_pieces) break; // the rest is not written yet
            ++r.m_next;
            r.m_offset = 0;
            continue;
        }
        const size_t take = std::min(SHAKE256_RATE - r.m_count, left);
        XorBytes(s, r.m_count, r.m_piece[r.m_next] + r.m_offset, take);
        r.m_count += take;
        r.m_offset += take;
    }
    // A block filled exactly by the input's end is permuted unpadded: the padding takes a block of its own.
    if (!r.m_open && r.m_next == r.m_pieces && r.m_count < SHAKE256_RATE) {
        Pad(s, SHAKE256_RATE, r.m_count, SHAKE_DOMAIN);
        r.m_padded = true;
    }
}

/** What follows a permutation of the rider's state. */
void RiderPermuted(Shake256Rider& r)
{
    if (r.m_padded) {
        r.m_done = true;
        return;
    }
    r.m_count = 0;
    RiderLay(r);
}

/** The four-way squeeze; while a rider has a permutation due, each permutation runs one of its beside. */
void BlockSqueezeX4(uint8_t* const out[4], size_t nblocks, uint64_t (&s)[25][4], size_t rate, Shake256Rider* rider = nullptr)
{
    for (size_t i = 0; i < nblocks; ++i) {
        if (rider != nullptr && Shake256RiderDue(rider)) {
            KeccakF1600x4PlusOne(s, Lanes(rider->m_ctx.m_ctx));
            RiderPermuted(*rider);
        } else {
            KeccakF1600x4(s);
        }
        uint8_t* const dest[4] = {out[0] + i * rate, out[1] + i * rate, out[2] + i * rate, out[3] + i * rate};
        KeccakX4ExtractLanes(s, dest, rate / 8);
    }
}

void OneShot(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen, size_t rate, uint8_t domain)
{
    uint64_t s[25];
    BlockAbsorb(s, rate, in, inlen, domain);
    const size_t nblocks = outlen / rate;
    BlockSqueeze(out, nblocks, s, rate);
    if (outlen % rate) {
        KeccakF1600(s);
        ExtractBytes(s, 0, out + nblocks * rate, outlen % rate);
    }
    CleanseMemory(s, sizeof(s));
}

void Sha3Finalize(uint8_t* out, size_t outlen, Keccak26& k, size_t rate)
{
    IncFinalize(k, rate, SHA3_DOMAIN);
    KeccakF1600(Lanes(k));
    ExtractBytes(k.s, 0, out, outlen);
    CleanseMemory(&k, sizeof(k));
}

} // namespace

void Shake128IncInit(Shake128IncCtx* ctx) { IncInit(ctx->m_ctx); }
void Shake128IncAbsorb(Shake128IncCtx* ctx, const uint8_t* in, size_t len) { IncAbsorb(ctx->m_ctx, SHAKE128_RATE, in, len); }
void Shake128IncFinalize(Shake128IncCtx* ctx) { IncFinalize(ctx->m_ctx, SHAKE128_RATE, SHAKE_DOMAIN); }
void Shake128IncSqueeze(uint8_t* out, size_t len, Shake128IncCtx* ctx) { IncSqueeze(out, len, ctx->m_ctx, SHAKE128_RATE); }
void Shake128IncClone(Shake128IncCtx* dest, const Shake128IncCtx* src) { *dest = *src; }
void Shake128IncRelease(Shake128IncCtx* ctx) { CleanseMemory(ctx, sizeof(*ctx)); }

void Shake256IncInit(Shake256IncCtx* ctx) { IncInit(ctx->m_ctx); }
void Shake256IncAbsorb(Shake256IncCtx* ctx, const uint8_t* in, size_t len) { IncAbsorb(ctx->m_ctx, SHAKE256_RATE, in, len); }
void Shake256IncFinalize(Shake256IncCtx* ctx) { IncFinalize(ctx->m_ctx, SHAKE256_RATE, SHAKE_DOMAIN); }
void Shake256IncSqueeze(uint8_t* out, size_t len, Shake256IncCtx* ctx) { IncSqueeze(out, len, ctx->m_ctx, SHAKE256_RATE); }
void Shake256IncClone(Shake256IncCtx* dest, const Shake256IncCtx* src) { *dest = *src; }
void Shake256IncRelease(Shake256IncCtx* ctx) { CleanseMemory(ctx, sizeof(*ctx)); }

void Shake128Absorb(Shake128Ctx* ctx, const uint8_t* in, size_t len) { BlockAbsorb(Lanes(ctx->m_ctx), SHAKE128_RATE, in, len, SHAKE_DOMAIN); }
void Shake128SqueezeBlocks(uint8_t* out, size_t nblocks, Shake128Ctx* ctx) { BlockSqueeze(out, nblocks, Lanes(ctx->m_ctx), SHAKE128_RATE); }
void Shake128Clone(Shake128Ctx* dest, const Shake128Ctx* src) { *dest = *src; }
void Shake128Release(Shake128Ctx* ctx) { CleanseMemory(ctx, sizeof(*ctx)); }

void Shake256Absorb(Shake256Ctx* ctx, const uint8_t* in, size_t len) { BlockAbsorb(Lanes(ctx->m_ctx), SHAKE256_RATE, in, len, SHAKE_DOMAIN); }
void Shake256SqueezeBlocks(uint8_t* out, size_t nblocks, Shake256Ctx* ctx) { BlockSqueeze(out, nblocks, Lanes(ctx->m_ctx), SHAKE256_RATE); }
void Shake256Clone(Shake256Ctx* dest, const Shake256Ctx* src) { *dest = *src; }
void Shake256Release(Shake256Ctx* ctx) { CleanseMemory(ctx, sizeof(*ctx)); }

void Shake128x4Absorb(Shake128x4Ctx* ctx, const uint8_t* const in[4], size_t len) { BlockAbsorbX4(ctx->s, SHAKE128_RATE, in, len, SHAKE_DOMAIN); }
void Shake128x4SqueezeBlocks(uint8_t* const out[4], size_t nblocks, Shake128x4Ctx* ctx) { BlockSqueezeX4(out, nblocks, ctx->s, SHAKE128_RATE); }
void Shake128x4Release(Shake128x4Ctx* ctx) { CleanseMemory(ctx, sizeof(*ctx)); }

void Shake256x4Absorb(Shake256x4Ctx* ctx, const uint8_t* const in[4], size_t len) { BlockAbsorbX4(ctx->s, SHAKE256_RATE, in, len, SHAKE_DOMAIN); }
void Shake256x4SqueezeBlocks(uint8_t* const out[4], size_t nblocks, Shake256x4Ctx* ctx) { BlockSqueezeX4(out, nblocks, ctx->s, SHAKE256_RATE); }
void Shake256x4Release(Shake256x4Ctx* ctx) { CleanseMemory(ctx, sizeof(*ctx)); }

void Shake256RiderInit(Shake256Rider* r, const uint8_t* const pieces[], const size_t lengths[], int count, bool open)
{
    assert(count >= 0 && count <= 4 && (count > 0 || !open));
    std::memset(r, 0, sizeof(*r));
    r->m_open = open;
    r->m_pieces = count;
    for (int i = 0; i < r->m_pieces; ++i) {
        r->m_piece[i] = pieces[i];
        r->m_piece_len[i] = lengths[i];
    }
    RiderLay(*r);
}

void Shake256RiderGrow(Shake256Rider* r, size_t more, bool last)
{
    assert(r->m_open);
    r->m_piece_len[r->m_pieces - 1] += more;
    r->m_open = !last;
    if (r->m_count < SHAKE256_RATE) RiderLay(*r);
}

bool Shake256RiderDue(const Shake256Rider* r) { return !r->m_done && (r->m_padded || r->m_count == SHAKE256_RATE); }

void Shake256RiderFinish(uint8_t* out, size_t outlen, Shake256Rider* r)
{
    assert(!r->m_open);
    while (!r->m_done) {
        KeccakF1600(Lanes(r->m_ctx.m_ctx));
        RiderPermuted(*r);
    }
    ExtractBytes(r->m_ctx.m_ctx.s, 0, out, std::min(outlen, SHAKE256_RATE));
}

void Shake128x4SqueezeBlocksBeside(uint8_t* const out[4], size_t nblocks, Shake128x4Ctx* ctx, Shake256Rider* r)
{
    BlockSqueezeX4(out, nblocks, ctx->s, SHAKE128_RATE, r);
}

void Shake128(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen) { OneShot(out, outlen, in, inlen, SHAKE128_RATE, SHAKE_DOMAIN); }
void Shake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen) { OneShot(out, outlen, in, inlen, SHAKE256_RATE, SHAKE_DOMAIN); }

void Sha3_256IncInit(Sha3_256IncCtx* ctx) { IncInit(ctx->m_ctx); }
void Sha3_256IncAbsorb(Sha3_256IncCtx* ctx, const uint8_t* in, size_t len) { IncAbsorb(ctx->m_ctx, SHA3_256_RATE, in, len); }
void Sha3_256IncFinalize(uint8_t* out, Sha3_256IncCtx* ctx) { Sha3Finalize(out, 32, ctx->m_ctx, SHA3_256_RATE); }
void Sha3_256IncClone(Sha3_256IncCtx* dest, const Sha3_256IncCtx* src) { *dest = *src; }
void Sha3_256IncRelease(Sha3_256IncCtx* ctx) { CleanseMemory(ctx, sizeof(*ctx)); }
void Sha3_256Hash(uint8_t* out, const uint8_t* in, size_t len) { OneShot(out, 32, in, len, SHA3_256_RATE, SHA3_DOMAIN); }

void Sha3_384IncInit(Sha3_384IncCtx* ctx) { IncInit(ctx->m_ctx); }
void Sha3_384IncAbsorb(Sha3_384IncCtx* ctx, const uint8_t* in, size_t len) { IncAbsorb(ctx->m_ctx, SHA3_384_RATE, in, len); }
void Sha3_384IncFinalize(uint8_t* out, Sha3_384IncCtx* ctx) { Sha3Finalize(out, 48, ctx->m_ctx, SHA3_384_RATE); }
void Sha3_384IncClone(Sha3_384IncCtx* dest, const Sha3_384IncCtx* src) { *dest = *src; }
void Sha3_384IncRelease(Sha3_384IncCtx* ctx) { CleanseMemory(ctx, sizeof(*ctx)); }
void Sha3_384Hash(uint8_t* out, const uint8_t* in, size_t len) { OneShot(out, 48, in, len, SHA3_384_RATE, SHA3_DOMAIN); }

void Sha3_512IncInit(Sha3_512IncCtx* ctx) { IncInit(ctx->m_ctx); }
void Sha3_512IncAbsorb(Sha3_512IncCtx* ctx, const uint8_t* in, size_t len) { IncAbsorb(ctx->m_ctx, SHA3_512_RATE, in, len); }
void Sha3_512IncFinalize(uint8_t* out, Sha3_512IncCtx* ctx) { Sha3Finalize(out, 64, ctx->m_ctx, SHA3_512_RATE); }
void Sha3_512IncClone(Sha3_512IncCtx* dest, const Sha3_512IncCtx* src) { *dest = *src; }
void Sha3_512IncRelease(Sha3_512IncCtx* ctx) { CleanseMemory(ctx, sizeof(*ctx)); }
void Sha3_512Hash(uint8_t* out, const uint8_t* in, size_t len) { OneShot(out, 64, in, len, SHA3_512_RATE, SHA3_DOMAIN); }
