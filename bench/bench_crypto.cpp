#include <crypto/aes.h>
#include <crypto/blake2b.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/muhash.h>
#include <crypto/poly1305.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <crypto/siphash.h>
#include <uint256.h>
#include <wallet/crypter.h>

#include "bench_tsc.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// Figures reached on the development machine (AMD EPYC with SHA-NI, release build) are in the
// crypto branch's report; the reference is `openssl speed -evp` of the system OpenSSL.

namespace {

void SelectFastest()
{
    static const bool selected = [] {
        SelectSHA256Implementation(SHA256_ACCEL_ALL);
        SelectChaCha20Implementation(CHACHA20_ACCEL_ALL);
        SelectPoly1305Implementation(POLY1305_ACCEL_ALL);
        return true;
    }();
    (void)selected;
}

void BM_SHA256(benchmark::State& state)
{
    SelectFastest();
    std::vector<unsigned char> data(state.range(0), 0x5a);
    unsigned char out[32];
    for (auto _ : state) {
        CSHA256().Write(data.data(), data.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SHA256)->Arg(64)->Arg(1 << 20);

/** Double SHA-256 of 64-byte blocks; with permission bits 3 this is the AVX2 8-way path. */
void BM_DoubleSHA256Of64ByteBlocks(benchmark::State& state)
{
    SelectSHA256Implementation(static_cast<unsigned>(state.range(0)));
    std::vector<unsigned char> in(64 * 1024, 0x11), out(32 * 1024);
    for (auto _ : state) {
        DoubleSHA256Of64ByteBlocks(out.data(), in.data(), 1024);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
    SelectSHA256Implementation(SHA256_ACCEL_ALL);
}
BENCHMARK(BM_DoubleSHA256Of64ByteBlocks)->Arg(0)->Arg(SHA256_ACCEL_SSE4 | SHA256_ACCEL_AVX2)->Arg(SHA256_ACCEL_ALL);

/** Bytes per second that `openssl speed -evp <algorithm> -bytes <len> -seconds 1` reports on this machine, on the
 *  cores this process may use; 0 when the tool is missing or its output is not understood. `result_name` is how
 *  the tool names the algorithm on its result line. With `without_avx512` the tool is told (through its documented
 *  capability variable) to leave the AVX-512 extensions unused, as on a processor that lacks them. The command is
 *  fixed text (the length is a number), so nothing from outside reaches the shell. */
double OpenSslBytesPerSecond(const std::string& algorithm, const std::string& result_name, size_t len,
                             bool without_avx512 = false)
{
    const std::string command{std::string{without_avx512 ? "OPENSSL_ia32cap=:~0xd0230000 " : ""} + "openssl speed -evp " +
                              algorithm + " -seconds 1 -bytes " + std::to_string(len) + " 2>/dev/null"};
    FILE* pipe{popen(command.c_str(), "r")};
    if (!pipe) return 0;
    char line[512];
    double rate{0};
    const std::string format{result_name + " %lfk"};
    while (std::fgets(line, sizeof(line), pipe)) {
        // The result line: the name and one figure in thousands of bytes per second, "123456.78k".
        double thousands;
        if (std::sscanf(line, format.c_str(), &thousands) == 1) rate = thousands * 1000;
    }
    pclose(pipe);
    return rate;
}

/** The reference is `openssl speed -evp sha512` at the same length, run as a subprocess before and after the loop in
 *  the same session and on the same cores: "openssl_MBps" is its mean, "ratio" this hasher's rate over it (above 1
 *  is faster), both per second of processor time. "cycles" (time-stamp counter) per hash divided by the byte count
 *  compares across clock changes.
 *
 *  Shared host, other developers building on six of the eight cores (load average 6 to 9), taskset -c 1, five
 *  repetitions a session: 64 bytes 156-183 MB/s against 90-114 MB/s (ratio median 1.78 to 1.83); 1 MiB ratio
 *  medians of eight sessions from 0.92 to 1.03 (single repetitions 0.85 to 1.29), 650 MB/s against 573 MB/s in the
 *  quietest session. The ratio follows the load on the host: in sessions where both sides ran slowly (370-420 MB/s)
 *  it stayed near 0.92, in faster ones (500-700 MB/s) near 1.0.
 *  The AVX2 kernel's rounds are assembly (crypto/sha512_avx2_rounds.S): 22 integer operations a round on four
 *  integer units, at best 3.4-3.5 time-stamp cycles a byte (5.4-5.6 a round; the compiled kernel it replaced: 4.3-4.5,
 *  and 513 against 661 MB/s best of ten in one process). With the message schedule taken out the rounds run only
 *  2 % faster, so the integer operations are the bound. Tried and not kept: both blocks of a pair scheduled by one set
 *  of vector operations with the second block's rounds free of vector work (equal within 1 %), and a shorter e path
 *  at the cost of two more operations a round (8 % slower). */
void BM_SHA512(benchmark::State& state)
{
    const size_t len{size_t(state.range(0))};
    std::vector<unsigned char> data(len, 0x5a);
    unsigned char out[64];
    const double reference_before{OpenSslBytesPerSecond("sha512", "sha512", len)};
    const double cpu_start{ThreadCpuSeconds()};
    {
        const TscCycles cycles(state);
        for (auto _ : state) {
            CSHA512().Write(data.data(), data.size()).Finalize(out);
            benchmark::DoNotOptimize(out);
        }
    }
    const double seconds{ThreadCpuSeconds() - cpu_start};
    const double reference{(reference_before + OpenSslBytesPerSecond("sha512", "sha512", len)) / 2};
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    if (reference > 0 && seconds > 0) {
        state.counters["openssl_MBps"] = reference / 1e6;
        state.counters["ratio"] = double(state.iterations()) * double(len) / seconds / reference;
    }
}
BENCHMARK(BM_SHA512)->Arg(64)->Arg(1 << 20);

/** AES-256-CBC with padding, as the wallet encrypts key material (arg: plaintext bytes). */
void BM_Aes256CbcEncrypt(benchmark::State& state)
{
    const std::vector<unsigned char> key(AES256_KEYSIZE, 3), iv(AES_BLOCKSIZE, 4);
    std::vector<unsigned char> data(state.range(0), 0x5a), out(data.size() + AES_BLOCKSIZE);
    const Aes256CbcEncryptor enc(key.data(), iv.data(), true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(enc.Encrypt(data.data(), static_cast<int>(data.size()), out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256CbcEncrypt)->Arg(32)->Arg(4096);

void BM_Aes256CbcDecrypt(benchmark::State& state)
{
    const std::vector<unsigned char> key(AES256_KEYSIZE, 3), iv(AES_BLOCKSIZE, 4);
    std::vector<unsigned char> cipher(state.range(0), 0x5a), out(cipher.size());
    const Aes256CbcDecryptor dec(key.data(), iv.data(), false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dec.Decrypt(cipher.data(), static_cast<int>(cipher.size()), out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256CbcDecrypt)->Arg(48)->Arg(4096);

/** Processor seconds per call of fn, the mean over calls enough for about 250 ms (a mean like the benchmark
 *  loop's, so that neither side is favoured by taking its best). */
template <typename Fn>
double CpuSecondsPerCall(Fn&& fn)
{
    uint64_t calls{0};
    const double start{ThreadCpuSeconds()};
    double elapsed{0};
    do {
        fn();
        ++calls;
        elapsed = ThreadCpuSeconds() - start;
    } while (elapsed < 0.25);
    return elapsed / double(calls);
}

/** Runs the benchmark loop over fn and reports "ratio": its processor time per call over the reference's, the
 *  reference measured the same way just before and just after the loop (their mean). */
template <typename Fn, typename Ref>
void RunAgainstReference(benchmark::State& state, Fn&& fn, Ref&& reference)
{
    const double before{CpuSecondsPerCall(reference)};
    const double start{ThreadCpuSeconds()};
    for (auto _ : state) fn();
    const double per_call{(ThreadCpuSeconds() - start) / double(state.iterations())};
    const double after{CpuSecondsPerCall(reference)};
    state.counters["ref_us"] = (before + after) / 2 * 1e6;
    state.counters["ratio"] = per_call / ((before + after) / 2);
}

/** One unlock's key derivation at the wallet's starting count, 25000 rounds, against its reference: 25000 SHA-512
 *  hashes of 64 bytes by a plain CSHA512 on the stack ("ratio" is the derivation's time over theirs; the goal is at
 *  most 1.1: the derivation keeps its state in locked memory and allocates only before the rounds).
 *  Release build on the shared host (other sessions building, load average 17 to 20), taskset -c 3, five runs:
 *  3.97-6.99 ms against 3.94-6.97 ms, ratio 0.92 to 1.08, median 1.01. An earlier version that took the reference's
 *  best run against the loop's mean showed 1.10 to 1.18: the load, not the derivation. */
void BM_WalletKeyDerivation(benchmark::State& state)
{
    const int rounds{int(state.range(0))};
    const wallet::PassphraseCrypter crypter;
    const SecureString passphrase{"a passphrase of ordinary length"};
    const std::vector<unsigned char> salt{1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char key[32], iv[16];
    unsigned char digest[64]{};
    RunAgainstReference(
        state,
        [&] {
            benchmark::DoNotOptimize(crypter.DeriveKeyFromPassphrase(salt, passphrase, rounds, key, iv));
            benchmark::DoNotOptimize(key);
        },
        [&] {
            for (int i = 0; i < rounds; ++i) CSHA512().Write(digest, sizeof(digest)).Finalize(digest);
            benchmark::DoNotOptimize(digest);
        });
}
BENCHMARK(BM_WalletKeyDerivation)->Arg(25000)->Unit(benchmark::kMillisecond);

/** A 32-byte secret encrypted (arg 0) or decrypted (arg 1) under a master key as the key managers store and read
 *  private keys: a fresh wrapper, its key and IV, the cipher in locked memory, and the result. The reference is a
 *  bare AES-256-CBC pass over 48 bytes including its key set-up (a cipher object built on the stack); the goal is a
 *  "ratio" of at most 1.5. Same runs as the derivation's: encryption 3.96-5.95 us against 3.96-5.84 us, ratio 0.92
 *  to 1.02 (median 0.99); decryption 5.32-7.58 us against 5.50-7.82 us, ratio 0.94 to 1.00 (median 0.97). The
 *  wrapper's own set-up and the locked-memory allocations are lost in the cipher's bit-sliced key expansion. */
void BM_WalletSecretCrypt(benchmark::State& state)
{
    const bool decrypt{state.range(0) == 1};
    const wallet::CKeyingMaterial master(32, 0x77), secret(32, 0x42);
    const uint256 iv_source{std::vector<uint8_t>(32, 0x13)};
    std::vector<unsigned char> cipher;
    wallet::EncryptSecretWithMasterKey(master, secret, iv_source, cipher);
    wallet::CKeyingMaterial plain;
    unsigned char block_in[48]{}, block_out[48];
    RunAgainstReference(
        state,
        [&] {
            if (decrypt) {
                benchmark::DoNotOptimize(wallet::DecryptSecretWithMasterKey(master, cipher, iv_source, plain));
                benchmark::DoNotOptimize(plain.data());
            } else {
                benchmark::DoNotOptimize(wallet::EncryptSecretWithMasterKey(master, secret, iv_source, cipher));
                benchmark::DoNotOptimize(cipher.data());
            }
        },
        [&] {
            if (decrypt) {
                const Aes256CbcDecryptor dec(master.data(), iv_source.data(), false);
                benchmark::DoNotOptimize(dec.Decrypt(block_in, 48, block_out));
            } else {
                const Aes256CbcEncryptor enc(master.data(), iv_source.data(), false);
                benchmark::DoNotOptimize(enc.Encrypt(block_in, 48, block_out));
            }
            benchmark::DoNotOptimize(block_out);
        });
}
BENCHMARK(BM_WalletSecretCrypt)->Arg(0)->Arg(1);

/** BLAKE2b of one message; second argument 0 the portable kernel, 1 the fastest the processor allows (the label
 *  says which). 1328 bytes is the ML-DSA-44 key identifier's message (length byte, tag, 1312-byte key).
 *  Release build, taskset -c 1, medians of 5, both kernels in the same run while other sessions built on the other
 *  cores (load 4 to 8): 1 MiB portable 1.48 ms (676 MB/s), avx2 1.25 ms (801 MB/s, 1.18x, about 3 cycles a byte at
 *  the nominal 2.45 GHz); 1328 bytes portable 1.97 us, avx2 1.69 us (1.16x). A later run on taskset -c 5 (load
 *  about 5): 1 MiB 1.92 ms against 1.25 ms (1.54x), 1328 bytes 2.51 us against 1.75 us (1.44x); the portable
 *  kernel's figure moves with the load far more than the vector one's. One message is a chain of dependent
 *  vector operations (about 13 a G function, 12 rounds of two), so a single stream stays near 3 cycles a byte on
 *  this processor; more speed needs several messages side by side, as Blake2b512OneBlockX4 does. */
void BM_BLAKE2b(benchmark::State& state)
{
    state.SetLabel(SelectBlake2bImplementation(state.range(1) == 0 ? BLAKE2B_ACCEL_NONE : BLAKE2B_ACCEL_ALL));
    std::vector<unsigned char> data(state.range(0), 0x5a);
    unsigned char out[64];
    for (auto _ : state) {
        blake2b_nokey(out, 64, data.data(), data.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    SelectBlake2bImplementation(BLAKE2B_ACCEL_ALL);
}
BENCHMARK(BM_BLAKE2b)->ArgsProduct({{64, 1328, 1 << 20}, {0, 1}});

/** Kernel choices of BM_ChaCha20Poly1305's second argument: portable; SSSE3 ChaCha20 with the radix-2^64
 *  Poly1305; AVX2 ChaCha20 with it; AVX-512 ChaCha20 with it; AVX-512 ChaCha20 with the AVX2 Poly1305; both
 *  on AVX-512 (the start-up choice here); both on AVX2 (the start-up choice of a processor without AVX-512). */
constexpr std::pair<unsigned, unsigned> AEAD_KERNELS[] = {
    {CHACHA20_ACCEL_NONE, POLY1305_ACCEL_NONE},
    {CHACHA20_ACCEL_SSSE3, POLY1305_ACCEL_RADIX64},
    {CHACHA20_ACCEL_SSSE3 | CHACHA20_ACCEL_AVX2, POLY1305_ACCEL_RADIX64},
    {CHACHA20_ACCEL_ALL, POLY1305_ACCEL_RADIX64},
    {CHACHA20_ACCEL_ALL, POLY1305_ACCEL_RADIX64 | POLY1305_ACCEL_AVX2},
    {CHACHA20_ACCEL_ALL, POLY1305_ACCEL_ALL},
    {CHACHA20_ACCEL_SSSE3 | CHACHA20_ACCEL_AVX2, POLY1305_ACCEL_RADIX64 | POLY1305_ACCEL_AVX2},
};
constexpr int AEAD_ALL_AVX512 = 5, AEAD_ALL_AVX2 = 6;

/** The reference is `openssl speed -evp chacha20-poly1305` at the same length, run before and after the loop on
 *  the same cores, for the two start-up choices: all kernels (5), and AVX2 (6), against the tool with its AVX-512
 *  code switched off, which stands for a processor that has AVX2 and not AVX-512. "openssl_MBps" is its mean,
 *  "ratio" ours over it (above 1 is faster), both per second of processor time.
 *
 *  Measured on an 8-core AMD EPYC that has AVX-512, so the AVX2 figures come from forcing the kernel choice (6) and
 *  the tool's AVX-512 code off; release build, taskset -c 13 for both, five repetitions in one session while six
 *  other builds ran (load average 12 to 17; the cores are shared, so both sides move with the load):
 *    AVX2 (6), 256 B:  ours 315-330 ns, about 800 MB/s, against 1088-1127 MB/s: ratio median 0.72 (0.71-0.73).
 *    AVX2 (6), 1 MiB:  ours 625-651 us, about 1.6 GB/s, against 1.97-2.06 GB/s: ratio median 0.81 (0.80-0.82).
 *    All (5), 256 B:   ratio median 0.52 (0.50-0.61) against the tool's full AVX-512 code (0.98-1.27 GB/s).
 *    All (5), 1 MiB:   ratio median 0.87 (0.82-0.87) against 3.89-4.31 GB/s.
 *  A second session later, load 15 to 17: AVX2 256 B 0.69 (0.63-0.74), AVX2 1 MiB 0.75 (0.66-0.81), all 256 B 0.52
 *  (0.50-0.57), all 1 MiB 0.81 (0.71-0.86). A third, with the BMI2 Poly1305 step and the AVX-512 tail stored in
 *  place, load about 7: AVX2 256 B 311-343 ns against 1.11-1.15 GB/s, 0.70 (0.67-0.73); AVX2 1 MiB 616-673 us
 *  against 1.94-2.05 GB/s, 0.82 (0.80-0.83); all 256 B 0.60 (0.53-0.65); all 1 MiB 0.84 (0.74-0.90). The ratios
 *  move by about 0.1 between sessions: noise limits them.
 *  Before the short-message path, the AVX2 ChaCha20 at 256 bytes (one block of key, four of message) took a whole
 *  batch of eight, a copy and a byte-by-byte XOR: 424 ns in one run beside 0.98-1.08 GB/s (about 0.57); the four
 *  blocks of BM_ChaCha20 at 256 bytes went to the SSSE3 kernel at 618 ns, now 191-217 ns two blocks to an AVX2
 *  register (the tool's ChaCha20 alone on the same bytes: 1.18 GB/s, ours 1.1-1.25 GB/s).
 *  On this processor (AMD, family 26) every AVX2 integer operation takes two cycles before its result can be used,
 *  scalar ones one: ChaCha20's twenty rounds of fourteen dependent vector steps need about 560 cycles whatever the
 *  number of blocks up to eight, measured 172-175 ns for one to five blocks (two to a register), 185 ns for six and
 *  210 ns for a batch of eight (the portable code takes 81 ns for one block); a batch leaves the integer units idle.
 *  Since then: messages over 448 bytes are sealed in one pass (crypto/chacha20poly1305_avx2.cpp), Poly1305 of each
 *  batch's ciphertext running on the integer units between the rounds of the next batch: 1 MiB in 455-480 us at
 *  best, the time of ChaCha20 alone (before: 650-800 us, two passes; an earlier try with three or four blocks
 *  after each double round, and the compiled block step, had been slower than two passes). And the Poly1305 block
 *  step for BMI2 is written out (crypto/poly1305_kernels.h), 14 cycles a block where the compiled 128-bit sums went
 *  through the stack (17): 17 blocks 76 ns against 87 ns.
 *  Then a fifth ChaCha20 block in integer registers beside two pairs of rows (five blocks 176 ns against 184-192),
 *  the tag straight through the Poly1305 kernel and a 16-byte XOR: 256 bytes 264-276 ns at best against 281-285.
 *  Five alternated runs of all kernels, taskset -c 11, with other sessions holding every core (load 14 to 16):
 *    AVX2 (6), "avx2(8way);ssse3(4way)+avx2(8way)", 1 MiB: ours 463-738 us against 1.49-1.90 GB/s, ratio 0.89,
 *      0.94, 0.94, 0.96, 1.26: median 0.94 (an earlier session at load 11 to 13: 0.88-1.20, median 1.00). The best
 *      of 150 timings of three calls, alone in a process: 430-480 us, 2.2-2.4 GB/s. The mean moves with the load
 *      far more than the tool's does.
 *    AVX2 (6), 256 B: ours 294-377 ns against 0.83-1.10 GB/s, ratio 0.77-0.83: median 0.80.
 *    All (5), "avx512(16way);avx2(8way);ssse3(4way)+avx512(16way);avx2(8way)", the start-up choice here: 1 MiB
 *      0.74-0.91 (median 0.85) against 4.11-4.30 GB/s; 256 B 0.60-0.68 (median 0.64) against 1.08-1.44 GB/s.
 *  The goal of 1.0 on an AVX2-only processor is reached at 1 MiB in the quieter session only, and not at 256 bytes.
 *  There ChaCha20 (five blocks, 176 ns) and Poly1305 (17 blocks, 76 ns, each waiting on the one before) run one
 *  after the other, since Poly1305 needs the ciphertext; the tool takes about 240-255 ns. Tried and not kept, all
 *  slower in alternated runs: at 256 bytes, keystream from the registers straight into the ciphertext with the tag
 *  computed at once (303-314 ns against 288-294 ns for the keystream draw); Poly1305 in two chains of half the
 *  blocks, h = first * r^k + second (3.7 ns a block against 4.4, less than r^k and the last product cost below about
 *  40 blocks); four accumulators in 44-bit integer limbs (spills); four 26-bit lanes in one AVX2 register (setting
 *  up the powers cost more than the lanes saved below 64 blocks). At 1 MiB, batches of nine with the ninth block in
 *  integer registers beside the Poly1305 (670-715 us against 513-533 us). What is left at 256 bytes is overlap:
 *  the one-time key and the first message block in integer registers ahead of the vector rows, so that Poly1305
 *  can start before the last vector block is done.
 *  Since then the rows of two blocks a register turn rows a, c and d between the column and diagonal rounds, not b,
 *  c and d: b is the last row a quarter round finishes and the first the next one reads, so its turn had added a
 *  dependent step to each of the twenty rounds (fifteen instead of fourteen, two cycles each). BM_ChaCha20 at 256
 *  bytes (AVX2) 185-192 ns before, 174-175 ns after, alternated. AVX2 (6), 256 B, four alternated pairs of three
 *  repetitions, taskset -c 7, load 8 to 10: before 269-291 ns, ratio 0.79-0.80 (median 0.79); after 248-275 ns
 *  against 1.13-1.24 GB/s, ratio 0.82-0.84 (median 0.84). Still short of 1.0. The overlap above would take at most
 *  the first message block's Poly1305 (four of seventeen blocks, about 17 ns) off the critical path: the integer
 *  units need about 80 ns for each ChaCha20 block, so two of them (the one-time key and the first message block)
 *  already fill the 160 ns of the vector rows, and nothing of the ciphertext is known earlier. Not built.
 *  A later session (same machine, fifteen cores shared with other sessions' builds and tests, load average 20 to 31;
 *  every AVX2 integer operation measured at two cycles, scalar ones at one, mulx at three): five alternated runs of
 *  AVX2 (6), taskset -c 9: 256 B ours 321-348 ns against 870-967 MB/s, ratio 0.78, 0.80, 0.81, 0.84, 0.85 (median
 *  0.81); 1 MiB ours 690-820 us against 1.41-1.83 GB/s, ratio 0.79, 0.83, 0.84, 0.91, 0.93 (median 0.84). Earlier in
 *  the same session, at load about 20: 1 MiB 0.95, 1.06, 1.18; 256 B 0.79, 0.80, 0.80. Tried there and not kept, the
 *  best of 2000 timings of 20 calls in alternated processes (the only figures steady enough under that load): the
 *  tag of a short message in two chains of blocks joined by a power of r (the two accumulators and their temporaries
 *  no longer fit the integer registers, so every step stored and reloaded them: 750 against 675 time-stamp ticks at
 *  256 bytes); block 0 in integer registers, two double rounds per round of the rows, so that the key and its power
 *  were ready before the ciphertext (the extra integer work showed in full: 100 to 140 ticks more); three pairs of
 *  rows for the key and message blocks with no integer block (716 against 642); a batch of eight for five blocks
 *  (768 against 641). With the machine's cores shared, the rounds' idle integer units are no longer free, and every
 *  instruction added counts. Kept: the opening of messages up to 256 bytes in one pass (block 0 ahead in integer
 *  registers, then the tag over the ciphertext, known from the start, on the integer units while the rows run):
 *  560-592 against 616-658 ticks in two sessions of alternated runs, 693 against 697 in a third.
 *  Then the AVX2 batch of eight with its rounds written out (crypto/chacha20_avx2_rounds.h): the compiler had spilled
 *  state words onto the chain of dependent steps. BM_ChaCha20 at 1 MiB (AVX2) 435-441 us before, 373-381 us after,
 *  three alternated pairs, taskset -c 11, load about 10 (the tool's ChaCha20 alone: 2.89-2.95 GB/s, ours 2.56-2.61,
 *  before 2.21-2.25); the best of 300 timings in one process, 1.20-1.30 against 0.98-1.09 million ticks. AVX2 (6),
 *  eight alternated pairs at load 8 to 18: 1 MiB before 0.87, 0.96, 0.97, 0.99, 1.00, 1.08, 1.09, 1.13 (median
 *  1.00), after 0.96, 1.01, 1.02, 1.03, 1.03, 1.03, 1.21, 1.30 (median 1.03), against 1.87-2.11 GB/s; 256 B before
 *  0.75-0.88 (median 0.81), after 0.77-0.86 (median 0.82), against 1.03-1.13 GB/s (the short path does not use the
 *  batch): still short of 1.0 there. Tried and not kept: two batches of sixteen blocks side by side, all words in memory (no faster: on a
 *  shared core the rounds are bound by the vector units' throughput, 1,280 operations a batch, as much as by their
 *  chain); at 256 bytes a one-pass seal like the short opening, block 0 in integer registers beside the rows and
 *  the tag at once over the ciphertext they stored (806-811 against 690-771 ticks, also with the ciphertext stored
 *  eight bytes at a time for the integer loads), and five blocks as three pairs of rows (758-772 against 680-724).
 *  A later session, taskset -c 5 to 9, load 5 to 11: AVX2 (6), 256 B 282-293 ns against 1.04-1.11 GB/s, ratio 0.80,
 *  0.80, 0.81, 0.83, 0.85, 0.85 (median 0.82); 1 MiB 386-472 us against 1.83-1.97 GB/s, ratio 1.20, 1.33, 1.35. The
 *  halves alone at 256 bytes: BM_ChaCha20 (four blocks) 168 ns, BM_Poly1305 (sixteen blocks) 78.5 ns, so the two one
 *  after the other already take longer than the tool's whole seal (about 235 ns). A chain of dependent vpaddd measured
 *  2 cycles an operation on xmm and ymm registers alike, add on integer registers 1: narrower rows do not shorten the
 *  rounds. Tried and not kept: the seal of 65 to 320 bytes in one pass with blocks 0 and 1 in integer registers (done
 *  by the seventh of the rows' ten double rounds, then the tag over block 1's ciphertext beside the last three), so that
 *  only twelve of the seventeen Poly1305 blocks wait for the rows: 420-460 ns against 285-317 at 256 bytes (and
 *  540-580 with the two blocks spread over nine double rounds): two blocks' 32 words cannot all stay in the integer
 *  registers, so most of their steps go through memory. And the short opening taken up to 384 bytes, five or six blocks in three
 *  pairs of rows: alone, the best of 3,000 timings of 20 calls in alternated processes (four pairs each), 290 bytes
 *  721-770 against 730-770 ticks, 310 (a 300-byte "tx" frame of the transport) 726-763 against 751-785, 330 744-813
 *  against 794-869; but BM_V2TransportMessage/300/1, whose frames it opens, went from 754-836 ns to 799-1012 ns in
 *  five alternated pairs (taskset -c 11, load 8 to 10): the three pairs' spills cost more there than they save.
 *  A later session, taskset -c 3, load 2 to 5: the tag's Poly1305 runs (crypto/poly1305_kernels.h, Radix64RunBmi2)
 *  hold h + m, multiply it and add the next block into the low words while the bits from 2^130 up are folded, and the
 *  fold's two halves start together: three dependent additions fewer a block. Alone, the best of 30,000 timings of
 *  ten calls: 17 blocks 9.3-9.8 time-stamp ticks a block against 11.0-11.5. The seal of 256 bytes, best of 20,000
 *  timings of twenty calls in alternated processes, 2 to 6 % faster depending on the build of the timing program
 *  (599-630 against 642-681 ticks; 638-672 against 650-667); of 310 bytes 714-742 against 744-846, the opening
 *  723-768 against 745-802; 1 MiB the same (955-967 against 961-966 thousand). The benchmark cannot show so little:
 *  AVX2 (6), five alternated pairs, 256 B after 288-310 ns, ratio 0.82, 0.82, 0.83, 0.84, 0.84 (median 0.83) against
 *  1.01-1.07 GB/s, before 282-311 ns, 0.81, 0.82, 0.83, 0.84, 0.84 (median 0.83) against 0.99-1.11 GB/s; 1 MiB after
 *  0.91-1.10 (median 0.99), before 0.97-1.36 (median 1.15), the same code, with test builds on other cores.
 *  BM_V2TransportMessage/300/1: 835-949 ns after, 749-960 before, "aead_ratio" 0.72-0.77 both:
 *  within the noise. Still short of 1.0 at 256 bytes: the five ChaCha20 blocks take about 170 ns (the rows' chain),
 *  the tag about 65, the tool's whole seal 235-250. Tried and not kept: two blocks a step, h = (h + m1) r^2 + m2 r in
 *  44-bit limbs (r^2 is not clamped) with the column carries taken side by side, twice, and m2 r in 64-bit limbs off
 *  the chain: nine products of h on the chain and about a hundred instructions a pair (shrd, two cycles and one every
 *  other cycle here, had to go), 8.9-9.7 ticks a block at 513 blocks against 10.7-10.9 for the step of the time, a
 *  tie at 17 blocks (r^2's set-up waits), in the seal 318-325 ns against 313-328; behind the runs above it no longer
 *  wins. The fold not carried into h at all but its amount multiplied by r beside h (two products more): 9.0-9.2
 *  ticks a block alone, but the seal 642-670 against 629-640 ticks. A short seal with the keystream drawn by the AVX2
 *  stream kernel straight into its frame, the XOR and the tag inline: 703-736 against 681-760 ticks, no gain (and 40
 *  ns slower while the accumulator was wiped at the end: an accumulator whose address is taken lives in memory). */
void BM_ChaCha20Poly1305(benchmark::State& state)
{
    const size_t len{size_t(state.range(0))};
    const auto [chacha20, poly1305] = AEAD_KERNELS[state.range(1)];
    state.SetLabel(SelectChaCha20Implementation(chacha20) + "+" + SelectPoly1305Implementation(poly1305));
    std::vector<std::byte> key(32, std::byte{1}), plain(len), cipher(plain.size() + 16);
    ChaCha20Poly1305Aead aead(key);
    const bool compare{state.range(1) == AEAD_ALL_AVX512 || state.range(1) == AEAD_ALL_AVX2};
    const bool without_avx512{state.range(1) == AEAD_ALL_AVX2};
    const double reference_before{compare ? OpenSslBytesPerSecond("chacha20-poly1305", "ChaCha20-Poly1305", len, without_avx512) : 0};
    const double cpu_start{ThreadCpuSeconds()};
    for (auto _ : state) {
        aead.Encrypt(plain, {}, {}, {0, 0}, cipher);
        benchmark::DoNotOptimize(cipher.data());
    }
    const double seconds{ThreadCpuSeconds() - cpu_start};
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    if (compare) {
        const double reference{(reference_before + OpenSslBytesPerSecond("chacha20-poly1305", "ChaCha20-Poly1305", len, without_avx512)) / 2};
        if (reference > 0 && seconds > 0) {
            state.counters["openssl_MBps"] = reference / 1e6;
            state.counters["ratio"] = double(state.iterations()) * double(len) / seconds / reference;
        }
    }
    SelectChaCha20Implementation(CHACHA20_ACCEL_ALL);
    SelectPoly1305Implementation(POLY1305_ACCEL_ALL);
}
BENCHMARK(BM_ChaCha20Poly1305)->ArgsProduct({{256, 1 << 20}, {0, 1, 2, 3, 4, 5, 6}});

/** The two halves of BM_ChaCha20Poly1305 alone, per kernel (second argument as there). */
void BM_ChaCha20(benchmark::State& state)
{
    state.SetLabel(SelectChaCha20Implementation(AEAD_KERNELS[state.range(1)].first));
    std::vector<std::byte> key(32, std::byte{1}), data(state.range(0));
    ChaCha20Stream stream(key);
    for (auto _ : state) {
        stream.Seek({0, 0}, 1);
        stream.Crypt(data, data);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    SelectChaCha20Implementation(CHACHA20_ACCEL_ALL);
}
BENCHMARK(BM_ChaCha20)->ArgsProduct({{256, 1 << 20}, {0, 1, 2, 3, 4, 5, 6}});

void BM_Poly1305(benchmark::State& state)
{
    state.SetLabel(SelectPoly1305Implementation(AEAD_KERNELS[state.range(1)].second));
    std::vector<std::byte> key(32, std::byte{1}), data(state.range(0)), tag(16);
    for (auto _ : state) {
        Poly1305(key).Update(data).Finalize(tag);
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    SelectPoly1305Implementation(POLY1305_ACCEL_ALL);
}
BENCHMARK(BM_Poly1305)->ArgsProduct({{256, 1 << 20}, {0, 1, 2, 3, 4, 5, 6}});

void BM_SipHash32ByteId(benchmark::State& state)
{
    uint256 id;
    id.data()[0] = 7;
    uint64_t k0 = 0x0706050403020100ULL;
    for (auto _ : state) {
        k0 += SipHash24OfHash(k0, 0x0f0e0d0c0b0a0908ULL, id);
        benchmark::DoNotOptimize(k0);
    }
}
BENCHMARK(BM_SipHash32ByteId);

void BM_MuHashInsert(benchmark::State& state)
{
    MuHash3072 acc;
    unsigned char entry[100] = {};
    for (auto _ : state) {
        ++entry[0];
        acc.Insert(entry);
    }
}
BENCHMARK(BM_MuHashInsert);

void BM_MuHashFinalize(benchmark::State& state)
{
    MuHash3072 acc;
    unsigned char entry[100] = {};
    acc.Insert(entry);
    entry[0] = 1;
    acc.Remove(entry);
    uint256 out;
    for (auto _ : state) {
        MuHash3072 copy = acc;
        copy.Finalize(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_MuHashFinalize);

} // namespace
