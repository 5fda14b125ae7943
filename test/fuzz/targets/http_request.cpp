// The parts of an HTTP request the server reads itself: query parameters of the URI (REST's "?count=" and the
// like) and the Authorization header of JSON-RPC, against a salted "-rpcauth" entry. The right credentials
// authorize; any other header value does not, and never crashes the check.

#include <fuzz.h>
#include <fuzz_input.h>

#include <httprpc.h>
#include <httpserver.h>
#include <rpc/request.h>
#include <util/strencodings.h>

#include <cassert>
#include <stdexcept>
#include <string>

namespace {

// "-rpcauth=fuzzer:<salt>$<hash>" for the password "secret", as share/rpcauth/rpcauth.py prints it.
constexpr const char* HTTP_FUZZ_USER{"fuzzer"};
constexpr const char* HTTP_FUZZ_PASSWORD{"secret"};

void HttpRequestSetUp()
{
    ClearRPCAuthentication();
    const std::string salt{"c0ffee"};
    assert(AddRPCAuthEntry(std::string{HTTP_FUZZ_USER} + ":" + salt + "$" +
                           httprpc::SaltedPasswordHash(salt, HTTP_FUZZ_PASSWORD)));
}

} // namespace

FUZZ_TARGET_SETUP(http_request, HttpRequestSetUp)
{
    fuzz::FuzzInput input{buffer};
    const std::string key = input.String(20);
    const std::string uri = input.String(1000);
    try {
        (void)QueryParameterFromURI(uri.c_str(), key);
    } catch (const std::runtime_error&) {
    }

    const std::string header = input.RestString();
    JSONRPCRequest request;
    const bool authorized = AuthorizeRPCRequest(header, request);
    if (authorized) assert(request.user == HTTP_FUZZ_USER);

    // The same credentials in Base64, with the input's text as the password: only the real one passes.
    const std::string credentials = std::string{HTTP_FUZZ_USER} + ":" + header;
    JSONRPCRequest with_user;
    const bool ok = AuthorizeRPCRequest("Basic " + EncodeBase64(std::span{reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size()}), with_user);
    assert(ok == (header == HTTP_FUZZ_PASSWORD));
    assert(with_user.user == HTTP_FUZZ_USER);

    // The rpcauth entry reader on arbitrary text leaves the store to the next input unchanged.
    (void)AddRPCAuthEntry(header);
    HttpRequestSetUp();
}
