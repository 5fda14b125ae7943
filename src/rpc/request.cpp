/*
 * Reads a JSON-RPC request into its fields, builds replies and error objects, and manages the
 * cookie file used for authentication. The reply builders take the id and version that parse()
 * stored, so a request that fails midway can still be answered in its own form. The cookie is
 * written to a side file and renamed into place, and its text is remembered so that deletion can
 * tell this process's cookie from another's.
 */
#include <rpc/request.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <logging/options.h>
#include <random.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void JSONRPCRequest::parse(const JsonValue& request)
{
    if (!request.IsObject()) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidRequest, "Invalid Request object");

    // Id and version are read before the checks that can still throw, because the error reply
    // needs them. HasKey keeps an explicit null id, which is echoed, apart from an absent one,
    // which leaves the reply without an id.
    if (request.HasKey("id")) {
        id = request["id"];
    } else {
        id.reset();
    }

    const JsonValue& version = request["jsonrpc"];
    // Only the string "2.0" selects version 2; a missing member or the number 2.0 falls back to
    // version 1.
    json_version = (version.IsString() && version.get_str() == "2.0") ? JsonRpcVersion::V2 : JsonRpcVersion::V1;

    const JsonValue& method_value = request["method"];
    if (method_value.IsNull()) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidRequest, "Missing method");
    if (!method_value.IsString()) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidRequest, "Method must be a string");
    method = method_value.get_str();

    // LogDebug builds the line only when the rpc category is enabled at debug level.
    if (VNLog::g_log_ip_addresses) {
        // The method name is client text, so it is filtered before it reaches the log. Logging
        // precedes the params check, so a call with malformed params still leaves a line.
        LogDebug(VNLog::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s\n",
                 FilterSafeChars(method, SafeSet::Default, true), user, peeraddr);
    } else {
        LogDebug(VNLog::RPC, "ThreadRPCServer method=%s user=%s\n", FilterSafeChars(method, SafeSet::Default, true), user);
    }

    const JsonValue& params_value = request["params"];
    if (params_value.IsArray() || params_value.IsObject()) {
        params = params_value;
    } else if (params_value.IsNull()) {
        params = JsonValue{JsonValue::Array};
    } else {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidRequest, "Params must be an array or object");
    }
}

JsonValue MakeJSONRPCError(int code, const std::string& message)
{
    JsonValue error{JsonValue::Object};
    error.AppendMember("code", code);
    error.AppendMember("message", message);
    return error;
}

JsonValue MakeJSONRPCError(JSONRPCErrorCode code, const std::string& message)
{
    return MakeJSONRPCError(static_cast<int>(code), message);
}

// Version 1 replies carry both members, one of them null, as in {"result": 5, "error": null, "id":
// 1}; version 2 replies carry the marker and only the member that applies. A non-null error wins,
// and the result is then dropped.
JsonValue MakeJSONRPCReply(JsonValue result, JsonValue error, std::optional<JsonValue> id, JsonRpcVersion version)
{
    JsonValue reply{JsonValue::Object};
    const bool v1 = version == JsonRpcVersion::V1;
    if (!v1) reply.AppendMember("jsonrpc", "2.0");
    if (error.IsNull()) {
        reply.AppendMember("result", std::move(result));
        if (v1) reply.AppendMember("error", JsonValue{});
    } else {
        if (v1) reply.AppendMember("result", JsonValue{});
        reply.AppendMember("error", std::move(error));
    }
    if (id.has_value()) reply.AppendMember("id", std::move(*id));
    return reply;
}

// The error must hold an integer "code", as the objects of MakeJSONRPCError do.
int JSONRPCErrorReplyStatus(const JsonValue& error)
{
    const int code = error["code"].AsInt<int>();
    if (code == static_cast<int>(JSONRPCErrorCode::InvalidRequest)) return 400;
    if (code == static_cast<int>(JSONRPCErrorCode::MethodNotFound)) return 404;
    return 500;
}

std::string JSONRPCErrorReplyBody(const JsonValue& error, const JSONRPCRequest& request)
{
    return MakeJSONRPCReply(JsonValue{}, error, request.id, request.json_version).WriteJson() + "\n";
}

JsonValue MakeJSONRPCRequest(const std::string& method, const JsonValue& params, const JsonValue& id)
{
    JsonValue request{JsonValue::Object};
    request.AppendMember("method", method);
    request.AppendMember("params", params);
    request.AppendMember("id", id);
    request.AppendMember("jsonrpc", "2.0");
    return request;
}

std::vector<JsonValue> ParseJSONRPCBatch(const JsonValue& replies)
{
    if (!replies.IsArray()) throw std::runtime_error("Batch must be an array");
    const size_t n = replies.Size();
    // Slots start as null and stay so when no reply names them.
    std::vector<JsonValue> ordered(n);
    for (const JsonValue& reply : replies.MemberValues()) {
        if (!reply.IsObject()) throw std::runtime_error("Batch member must be an object");
        const int id = reply["id"].AsInt<int>();
        // A negative id turns into a huge index, -1 into 4294967295, so the single comparison
        // below refuses it as well.
        const size_t index = static_cast<size_t>(static_cast<unsigned int>(id));
        if (index >= n) throw std::runtime_error("Batch member id is larger than batch size");
        // Replies with ids 2, 0, 1 end up in the order 0, 1, 2. If an id occurs twice, the later
        // reply overwrites the earlier.
        ordered[index] = reply;
    }
    return ordered;
}

// ---- The authentication cookie -------------------------------------------------------------

namespace {
/** The cookie text this process last wrote; compared at shutdown so that a foreign cookie survives. */
std::optional<std::string> g_generated_cookie;

/** Writes all of text to fd, retrying short writes and interrupts. */
bool RequestCookieWriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is left as write set it; GenerateAuthCookie reads it for the log.
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

fs::path GetAuthCookieFile(bool temp)
{
    fs::path path = g_args_manager.GetPathOption("-rpccookiefile", fs::PathFromString(COOKIE_FILE_NAME));
    // An empty path means no cookie file is used, and callers test for it. It must return before
    // the suffix is added, or ".tmp" would pass for a real path.
    if (path.empty()) return {};
    if (temp) path += ".tmp";
    return AbsolutePathForConfigValue(g_args_manager, path, /*net_specific=*/true);
}

bool GenerateAuthCookie(std::string* cookie_out, const CookiePermissions& perms)
{
    std::array<uint8_t, 32> rand_bytes;
    GetRandomBytes(rand_bytes);
    const std::string cookie = std::string{COOKIE_USER_NAME} + ":" + EncodeHex(rand_bytes);

    const fs::path tmp = GetAuthCookieFile(true);
    // Without a cookie file this counts as success, but cookie_out is not set.
    if (tmp.empty()) return true;

    std::error_code ec;
    fs::remove(tmp, ec); // a stale side file from an earlier crash

    // The cookie grants full RPC access: create the file owner-only whatever the umask, and never
    // write through a file or link someone else put in its place.
    // The system's reason is what the operator can act on (a limit of descriptors, a directory's owner).
    const auto log_reason{[&](int error) { LogWarning("%s: %s", tmp.Utf8String(), FileErrorReason(error)); }};
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        // Saved at once, since logging may change errno.
        const int error{errno};
        LogWarning("Unable to open cookie authentication file %s for writing", tmp.Utf8String());
        log_reason(error);
        return false;
    }
    // The mode is set before the secret is written, so the text never sits under other permissions
    // than those asked for; fchmod, unlike open, ignores the umask.
    if (perms.first.has_value()) {
        if (::fchmod(fd, static_cast<mode_t>(*perms.first & fs::perms::mask)) != 0) {
            const int error{errno};
            ::close(fd);
            LogWarning("Unable to set permissions on cookie authentication file %s", tmp.Utf8String());
            log_reason(error);
            return false;
        }
    }
    // The data is flushed before the rename, so that a crash does not leave the final name on an
    // incomplete file.
    bool written = RequestCookieWriteAll(fd, cookie) && ::fsync(fd) == 0;
    int error{written ? 0 : errno};
    // close can report a late write error, so it counts as a failure too, but it does not replace
    // an earlier reason.
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        LogWarning("Unable to open cookie authentication file %s for writing", tmp.Utf8String());
        log_reason(error);
        fs::remove(tmp, ec);
        return false;
    }

    const fs::path final_path = GetAuthCookieFile(false);
    fs::remove(final_path, ec);
    if (!RenameFileOver(tmp, final_path)) {
        LogWarning("Unable to rename cookie authentication file %s to %s", tmp.Utf8String(), final_path.Utf8String());
        return false;
    }
    // Set only once the file is in place, so a failed attempt leaves the remembered text alone.
    g_generated_cookie = cookie;

    LogInfo("Generated RPC authentication cookie %s\n", final_path.Utf8String());
    const fs::perms current = fs::status(final_path, ec).permissions();
    LogInfo("Permissions used for cookie%s: %s\n",
            perms.first.has_value() && perms.second ? " (set by -rpccookieperms)" : "",
            FormatPermissionsSymbolic(ec ? fs::perms::none : current));

    if (cookie_out) *cookie_out = cookie;
    return true;
}

// False means only that the file could not be opened. Without a configured path the result is true
// and cookie_out stays untouched, so callers cannot take true as proof of a cookie.
bool ReadAuthCookie(std::string* cookie_out)
{
    const fs::path path = GetAuthCookieFile(false);
    if (path.empty()) return true;
    std::ifstream file{path, std::ios::binary};
    if (!file.is_open()) return false;
    std::string line;
    std::getline(file, line);
    if (cookie_out) *cookie_out = line;
    return true;
}

void DeleteAuthCookie()
{
    try {
        std::string cookie;
        // Another process may have put its own cookie at this path since; only an exact match with
        // the remembered text is removed. If none was generated, nothing is deleted.
        if (ReadAuthCookie(&cookie) && g_generated_cookie.has_value() && cookie == *g_generated_cookie) {
            fs::remove(GetAuthCookieFile(false));
        }
    } catch (const fs::filesystem_error& e) {
        LogInfo("%s: Unable to remove random auth cookie file %s: %s\n", "DeleteAuthCookie", fs::path{e.path1()}.Utf8String(),
                FilesystemErrorMessage(e));
    }
}
