// The credential check of one JSON-RPC request (Basic header decoding, the user-name comparison and one salted
// HMAC-SHA-256 with its hex and constant-time comparison) against the reference of one HMAC-SHA-256 of the same
// password under the same 32-character salt.

#include <httprpc.h>

#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <rpc/request.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <array>
#include <string>

namespace {

const std::string BENCH_HTTPRPC_SALT{"0123456789abcdef0123456789abcdef"};
const std::string BENCH_HTTPRPC_PASSWORD{"correct horse battery staple"};

std::string BenchHttpRpcHash()
{
    std::array<unsigned char, HmacSha256::OUTPUT_SIZE> mac;
    HmacSha256(reinterpret_cast<const unsigned char*>(BENCH_HTTPRPC_SALT.data()), BENCH_HTTPRPC_SALT.size())
        .Write(reinterpret_cast<const unsigned char*>(BENCH_HTTPRPC_PASSWORD.data()), BENCH_HTTPRPC_PASSWORD.size())
        .Finalize(mac.data());
    return EncodeHex(mac);
}

/** Reference: one HMAC-SHA-256 of the password keyed with the salt. */
void HmacSha256OfPassword(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(BenchHttpRpcHash());
}

void AuthorizeRPCRequestOneEntry(benchmark::State& state)
{
    ClearRPCAuthentication();
    AddRPCAuthEntry("alice:" + BENCH_HTTPRPC_SALT + "$" + BenchHttpRpcHash());
    const std::string credentials{"alice:" + BENCH_HTTPRPC_PASSWORD};
    const std::string header{"Basic " + EncodeBase64(std::span{reinterpret_cast<const uint8_t*>(credentials.data()),
                                                                credentials.size()})};
    for (auto _ : state) {
        JSONRPCRequest request;
        if (!AuthorizeRPCRequest(header, request)) {
            state.SkipWithError("credentials refused");
            break;
        }
        benchmark::DoNotOptimize(request);
    }
    ClearRPCAuthentication();
}

} // namespace

BENCHMARK(HmacSha256OfPassword);
BENCHMARK(AuthorizeRPCRequestOneEntry);
