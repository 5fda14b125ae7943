/*
 * Describes RPC commands and runs them by that description. An RPCHelpMan holds trees of RPCArg
 * and RPCResult; its constructor rejects contradictory names and defaults, and HandleRequest
 * checks the argument count and kinds before it calls the handler. While the handler runs, m_req
 * points at the request, and that is how ArgValue and OptionalArg reach the arguments. The same
 * trees produce the help: they are flattened into HelpSections, whose two columns can be aligned
 * only after the last line was added. Broken internal rules are thrown as exceptions, so they fail
 * the request and do not end the process.
 */
#include <rpc/util.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/run_command.h>
#include <script/solver.h>
#include <textformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <stdexcept>

namespace rpc_util {
/** The check of a multi-function internal rule, named after the function the rule belongs to. */
void Require(bool ok, std::string_view expr, std::string_view func, int line)
{
    // The file is always this one, while function and line are handed in. The error then names the
    // accessor or rule the handler used and not this helper.
    if (!ok) throw NonFatalCheckError(expr, __FILE__, line, func);
}

// Stands behind switches that return for their known values, so that a value outside the
// enumeration throws. Being noreturn, it also spares those functions a return statement at the
// end.
[[noreturn]] void Unreachable(std::string_view func, int line)
{
    throw NonFatalCheckError("Unreachable code reached (non-fatal)", __FILE__, line, func);
}

// AMOUNT does not count, although such an argument may be given as a string. ArgMap passes this
// answer on to clients, and ToString uses it to judge quoted descriptions.
bool IsStringType(RPCArg::Type type)
{
    return type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX;
}
} // namespace rpc_util

// ---- RPCArg --------------------------------------------------------------------------------

RPCArg::RPCArg(std::string name, Type type, Fallback fallback, std::string description, RPCArgOptions opts)
    : m_names{std::move(name)}, m_type{type}, m_fallback{std::move(fallback)}, m_description{std::move(description)},
      m_opts{std::move(opts)}
{
    // Types with members must go through the constructor that takes them. The condition there is
    // the exact opposite of this one, so a single-type argument fits one of the two constructors
    // only.
    CHECK_NONFATAL(type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS);
}

RPCArg::RPCArg(std::string name, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
               RPCArgOptions opts)
    : m_names{std::move(name)}, m_type{type}, m_inner{std::move(inner)}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS);
}

// Members are initialized in the order in which the class declares them, so m_type has to be
// declared before m_type_per_name: types.at(0) must be read before types is moved from. An empty
// list of types throws in at(0).
RPCArg::RPCArg(std::string names, std::vector<Type> types, Fallback fallback, std::string description,
               std::vector<RPCArg> inner, RPCArgOptions opts)
    : m_names{std::move(names)}, m_type{types.at(0)}, m_type_per_name{std::move(types)}, m_inner{std::move(inner)},
      m_fallback{std::move(fallback)}, m_description{std::move(description)}, m_opts{std::move(opts)}
{
    // One type for each alias: "a|b" has one bar and needs two types. ArgMap relies on this when
    // it picks the type by the position of the alias.
    CHECK_NONFATAL(m_type_per_name.size() == size_t(std::count(m_names.begin(), m_names.end(), '|')) + 1);
}

std::string RPCArg::FirstName() const
{
    // Without a bar, find gives npos and substr returns the whole text. So "verbosity|verbose"
    // gives "verbosity", and "txid" stays "txid".
    return m_names.substr(0, m_names.find('|'));
}

// For places that can show one name only, such as a key in the help of an object. An argument with
// aliases fails here, where FirstName would quietly drop the others.
std::string RPCArg::GetName() const
{
    CHECK_NONFATAL(std::string::npos == m_names.find('|'));
    return m_names;
}

bool RPCArg::IsOptional() const
{
    // Only Optional::NO makes an argument required. A default, a hint of a default and the other
    // Optional values all leave it optional; get_if gives null for the first two.
    const Optional* opt = std::get_if<Optional>(&m_fallback);
    return !(opt && *opt == Optional::NO);
}

// The kind that CheckValueKind compares with; an empty result turns the comparison off for that
// type. The switch has no default branch, which lets the compiler point out a type that was added
// but not handled.
std::optional<JsonValue::Kind> ExpectedType(RPCArg::Type type)
{
    using Type = RPCArg::Type;
    switch (type) {
    case Type::STR:
    case Type::STR_HEX:
        return JsonValue::String;
    case Type::NUM:
        return JsonValue::Number;
    case Type::AMOUNT:
    case Type::RANGE:
        return std::nullopt; // the parsers decide between their two shapes
    case Type::BOOL:
        return JsonValue::Bool;
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        return JsonValue::Object;
    case Type::ARR:
        return JsonValue::Array;
    }
    rpc_util::Unreachable("ExpectedType", __LINE__);
}

// Used in the brackets of the help and in the "args_cli" list. Hex strings are not told apart from
// other strings here.
std::string RPCArgTypeName(const RPCArg& arg)
{
    using Type = RPCArg::Type;
    switch (arg.m_type) {
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        return "json object";
    case Type::ARR:
        return "json array";
    case Type::STR:
    case Type::STR_HEX:
        return "string";
    case Type::NUM:
        return "numeric";
    case Type::BOOL:
        return "boolean";
    case Type::AMOUNT:
        return "numeric or string";
    case Type::RANGE:
        return "numeric or array";
    }
    throw std::runtime_error("unknown argument type");
}

// The answer is the JSON value true or a message string. Callers must test it with IsTrue, because
// the message is the failure.
JsonValue RPCArg::CheckValueKind(const JsonValue& value) const
{
    if (m_opts.skip_type_check) return true;
    // An optional argument that was left out arrives as null and passes. A null for a required one
    // goes on to the comparison of kinds below.
    if (value.IsNull() && IsOptional()) return true;
    // An argument with several types accepts the kind of each of them; a single type is viewed as
    // a list of one, so that one loop serves both. A single candidate without a fixed kind, such
    // as AMOUNT, makes any value pass.
    const std::span<const Type> candidates = m_type_per_name.empty() ? std::span<const Type>{&m_type, 1}
                                                                      : std::span<const Type>{m_type_per_name};
    for (const Type candidate : candidates) {
        const std::optional<JsonValue::Kind> kind = ExpectedType(candidate);
        if (!kind || *kind == value.GetKind()) return true;
    }
    // The message names the kind of the first type only. Dereferencing is sound here: m_type is
    // among the candidates, and had it no fixed kind, the loop would have returned already.
    return textformat::format("JSON value of type %s is not of expected type %s", JsonValueKindName(value.GetKind()),
                              JsonValueKindName(*ExpectedType(m_type)));
}

// ---- RPCHelpMan: construction and request handling ------------------------------------------

RPCHelpMan::RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResultList results,
                       std::string examples, RPCMethodImpl fun)
    : m_name{std::move(name)}, m_fun{std::move(fun)}, m_description{std::move(description)}, m_args{std::move(args)},
      m_results{std::move(results)}, m_examples{std::move(examples)}
{
    // Bits that collect how a name is used. One name may be both POSITIONAL and NAMED (1 | 2 = 3),
    // when an option repeats a top-level argument; NAMED_ONLY does not combine with the others.
    enum ParamType { POSITIONAL = 1, NAMED = 2, NAMED_ONLY = 4 };
    // Descriptions are built for every request and have few names: a flat table of views into
    // m_args (fixed from here on) avoids an allocation per name.
    std::vector<std::pair<std::string_view, int>> param_types;
    // Finds the flags of a name or adds it with none. The reference points into the vector, and
    // adding another name may move the elements, so callers finish with it before they ask for the
    // next name.
    const auto flags_of = [&](std::string_view name) -> int& {
        for (auto& [known, flags] : param_types) {
            if (known == name) return flags;
        }
        return param_types.emplace_back(name, 0).second;
    };
    for (const RPCArg& arg : m_args) {
        for (const std::string_view name : util::SplitStringView(arg.m_names, "|")) {
            int& param_type = flags_of(name);
            // A top-level name may occur once, and not at all if an earlier options object already
            // uses it for an option given by name only.
            CHECK_NONFATAL(!(param_type & POSITIONAL));
            CHECK_NONFATAL(!(param_type & NAMED_ONLY));
            param_type |= POSITIONAL;
        }
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) {
                for (const std::string_view inner_name : util::SplitStringView(inner.m_names, "|")) {
                    int& param_type = flags_of(inner_name);
                    // An option may share its name with a top-level argument only when it is
                    // marked also_positional. Without the mark, a request that gives the name
                    // could mean either.
                    CHECK_NONFATAL(!(param_type & POSITIONAL) || inner.m_opts.also_positional);
                    CHECK_NONFATAL(!(param_type & NAMED));
                    CHECK_NONFATAL(!(param_type & NAMED_ONLY));
                    param_type |= inner.m_opts.also_positional ? NAMED : NAMED_ONLY;
                }
            }
        }
        // The default of a top-level argument must have a kind its type accepts.
        if (const RPCArg::Default* def = std::get_if<RPCArg::Default>(&arg.m_fallback)) {
            const RPCArg::Type type = arg.m_type;
            // A null default passes for all types. For an argument with several types, the first
            // type alone is compared.
            switch (def->GetKind()) {
            case JsonValue::Null:
                break;
            case JsonValue::Object:
                // An object as default is accepted for OBJ alone; the named-parameter and user-key
                // types are refused one.
                CHECK_NONFATAL(type == RPCArg::Type::OBJ);
                break;
            case JsonValue::Array:
                CHECK_NONFATAL(type == RPCArg::Type::ARR);
                break;
            case JsonValue::String:
                // AMOUNT appears both here and under Number, since amounts are accepted in either
                // shape.
                CHECK_NONFATAL(type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT);
                break;
            case JsonValue::Number:
                CHECK_NONFATAL(type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE);
                break;
            case JsonValue::Bool:
                CHECK_NONFATAL(type == RPCArg::Type::BOOL);
                break;
            }
        }
    }
}

// The order matters: the argument map and the help are answered without regard to argument kinds,
// and the handler runs only after count and kinds were accepted. Handlers can rely on both.
JsonValue RPCHelpMan::HandleRequest(const JSONRPCRequest& request) const
{
    if (request.mode == JSONRPCRequest::ARG_MAP) return ArgMap();

    // Parameters that are not an array count as none, and the test below then decides whether no
    // arguments are acceptable.
    const size_t count = request.params.IsArray() ? request.params.Size() : 0;
    if (request.mode == JSONRPCRequest::HELP || !AcceptsArgCount(count)) {
        // The hidden "format" command forwards with its wanted format as the second parameter. A
        // request for a help listing may lack that string and gets the default help; "format" itself
        // called with a bad count reads its second parameter as the format, so that one argument
        // (a missing format) is the type error of a missing string.
        std::string format{"default"};
        if (request.method == "format") {
            if (request.mode == JSONRPCRequest::EXECUTE) {
                format = request.params[1].get_str();
            } else if (request.params.IsArray() && request.params.Size() > 1 && request.params[1].IsString()) {
                format = request.params[1].get_str();
            }
        }
        // Help leaves as an exception, both when it was asked for and when the argument count is
        // wrong. An unknown format name makes FormatHelp throw its own error instead.
        throw std::runtime_error(FormatHelp(format));
    }

    // Collects all mismatches before throwing, so the caller learns of each wrong argument at
    // once. The loop covers every declared argument, including trailing ones that were not given.
    // Keys count from 1, as in "Position 2 (blockhash)".
    JsonValue mismatch{JsonValue::Object};
    for (size_t i = 0; i < m_args.size(); ++i) {
        const RPCArg& arg = m_args[i];
        JsonValue match = arg.CheckValueKind(request.params[i]);
        if (!match.IsTrue()) {
            mismatch.PutMember(textformat::format("Position %s (%s)", i + 1, arg.m_names), std::move(match));
        }
    }
    if (mismatch.Size() > 0) {
        throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, textformat::format("Wrong type passed:\n%s", mismatch.WriteJson(4)));
    }

    // A pointer that is already set means a handler is running on this object. One RPCHelpMan can
    // therefore serve only one call at a time; a nested or concurrent call would read the wrong
    // request.
    CHECK_NONFATAL(m_req == nullptr);
    m_req = &request;
    JsonValue ret;
    try {
        ret = m_fun(*this, request);
    } catch (...) {
        // The pointer must be cleared on this way out too. Otherwise it would outlive the request,
        // and the check above would fail on the next call.
        m_req = nullptr;
        throw;
    }
    m_req = nullptr;

    // This comes after the handler has run, so whatever the handler changed stays changed when the
    // check throws.
    if (g_args_manager.GetBoolOption("-rpcdoccheck", false)) {
        JsonValue mismatches{JsonValue::Array};
        bool matched = false;
        // One alternative that fits is enough. The findings of the others are kept in declared
        // order and used only when none fits.
        for (const RPCResult& res : m_results.m_results) {
            JsonValue answer = res.CheckResultShape(ret);
            if (answer.IsTrue()) {
                matched = true;
                break;
            }
            mismatches.AppendElement(std::move(answer));
        }
        if (!matched) {
            std::string explain;
            if (mismatches.Size() == 0) {
                explain = "no possible results defined";
            } else if (mismatches.Size() == 1) {
                // A single finding is shown on its own; several are shown as an array with one
                // entry for each alternative.
                explain = mismatches[0].WriteJson(4);
            } else {
                explain = mismatches.WriteJson(4);
            }
            throw std::runtime_error(textformat::format(
                "Internal bug detected: RPC call \"%s\" returned incorrect type:\n%s\n%s %s\nPlease report this issue here: %s\n",
                m_name, explain, PACKAGE_NAME, FullVersionString(), PACKAGE_BUGREPORT));
        }
    }
    return ret;
}

bool RPCHelpMan::AcceptsArgCount(size_t count) const
{
    size_t required = 0;
    for (size_t i = 0; i < m_args.size(); ++i) {
        // Ends as the position of the last required argument, counted from 1. Optional arguments
        // in front of it must then be given as well, if only as null: required, optional, required
        // accepts exactly 3 arguments, while required, optional accepts 1 or 2.
        if (!m_args[i].IsOptional()) required = i + 1;
    }
    return required <= count && count <= m_args.size();
}

// Options of a named-parameter object come before the object itself and carry true. Aliases stay
// joined by their bars, unlike in ArgMap.
std::vector<std::pair<std::string, bool>> RPCHelpMan::ArgNames() const
{
    std::vector<std::pair<std::string, bool>> names;
    names.reserve(m_args.size());
    for (const RPCArg& arg : m_args) {
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) names.emplace_back(inner.m_names, true);
        }
        names.emplace_back(arg.m_names, false);
    }
    return names;
}

JsonValue RPCHelpMan::ArgMap() const
{
    JsonValue rows{JsonValue::Array};
    // A row is the method, the position, one name, and whether its type is a string type. Options
    // share the position of their object: gettxoutproof yields the row "gettxoutproof", 2,
    // "prove_witness", false.
    const auto add_row = [&](size_t pos, const std::string& name, RPCArg::Type type) {
        JsonValue row{JsonValue::Array};
        row.AppendElement(m_name);
        row.AppendElement(static_cast<uint64_t>(pos));
        row.AppendElement(name);
        row.AppendElement(rpc_util::IsStringType(type));
        rows.AppendElement(std::move(row));
    };
    for (size_t i = 0; i < m_args.size(); ++i) {
        const RPCArg& arg = m_args[i];
        const std::vector<std::string> names = util::SplitOnCharacter(arg.m_names, '|');
        for (size_t n = 0; n < names.size(); ++n) {
            // The n-th alias has the n-th type. The constructor has checked that there are as many
            // types as names, so at(n) finds one.
            const RPCArg::Type type = arg.m_type_per_name.empty() ? arg.m_type : arg.m_type_per_name.at(n);
            add_row(i, names[n], type);
            if (type == RPCArg::Type::OBJ_NAMED_PARAMS) {
                for (const RPCArg& inner : arg.m_inner) {
                    for (const std::string& inner_name : util::SplitOnCharacter(inner.m_names, '|')) {
                        add_row(i, inner_name, inner.m_type);
                    }
                }
            }
        }
    }
    return rows;
}

size_t RPCHelpMan::GetParamIndex(std::string_view key) const
{
    // Compares with the first name only, so an alias is not found and fails the check below, just
    // like a misspelt key.
    const auto it = std::find_if(m_args.begin(), m_args.end(), [&](const RPCArg& arg) {
        const std::string_view names{arg.m_names};
        return names.substr(0, names.find('|')) == key;
    });
    CHECK_NONFATAL(it != m_args.end());
    return static_cast<size_t>(std::distance(m_args.begin(), it));
}

// ---- Typed argument access ------------------------------------------------------------------

namespace rpc_util {
using ArgCheck = void (*)(const RPCArg&);

/** The given value of argument i, else its default, else null. Fails outside the handler. */
const JsonValue* DetailMaybeArg(ArgCheck check, const std::vector<RPCArg>& params, const JSONRPCRequest* req, size_t i)
{
    // Both tests come before the accesses they protect. The request pointer is null except while
    // HandleRequest runs the handler.
    Require(i < params.size(), "i < params.size()", "DetailMaybeArg", __LINE__);
    Require(req != nullptr, "req", "DetailMaybeArg", __LINE__);
    const JsonValue& arg_value = req->params[i];
    const RPCArg& param = params[i];
    // The declaration is checked before the value is looked at. A wrong choice of accessor
    // therefore fails on every call, and not only when the argument is left out.
    if (check) check(param);
    if (!arg_value.IsNull()) return &arg_value;
    // A hint of a default is text for the help and is not returned here. For such an argument the
    // handler gets null and has to supply the value itself.
    if (const RPCArg::Default* def = std::get_if<RPCArg::Default>(&param.m_fallback)) return def;
    return nullptr;
}

void CheckRequiredOrDefault(const RPCArg& param)
{
    const RPCArg::Optional* opt = std::get_if<RPCArg::Optional>(&param.m_fallback);
    const bool required = opt && *opt == RPCArg::Optional::NO;
    // ArgValue must always have something to return, so it is reserved for arguments that are
    // required or have a real default. The others are read through OptionalArg.
    Require(required || std::holds_alternative<RPCArg::Default>(param.m_fallback),
            "required || std::holds_alternative<RPCArg::Default>(param.m_fallback)", "CheckRequiredOrDefault", __LINE__);
}

const JsonValue& RequiredArg(const std::vector<RPCArg>& params, const JSONRPCRequest* req, size_t i, std::string_view func)
{
    const JsonValue* maybe_arg = DetailMaybeArg(CheckRequiredOrDefault, params, req, i);
    // Still needed after the declaration check: a required argument may have been given as null
    // and let through, for instance with skip_type_check set.
    Require(maybe_arg != nullptr, "maybe_arg", func, __LINE__);
    return *maybe_arg;
}
} // namespace rpc_util

// The reference leads into the request or to the default kept in m_args, so it must not be kept
// longer than either of them.
template <>
const JsonValue& RPCHelpMan::ArgValue<const JsonValue&>(size_t i) const
{
    return rpc_util::RequiredArg(m_args, m_req, i, "ArgValue<const JsonValue&>");
}
// Here and in the accessors below, a default goes through the same conversion as a given value, so
// the declared default must suit the accessor as well.
template <>
bool RPCHelpMan::ArgValue<bool>(size_t i) const
{
    return rpc_util::RequiredArg(m_args, m_req, i, "ArgValue<bool>").AsBool();
}
template <>
int RPCHelpMan::ArgValue<int>(size_t i) const
{
    return rpc_util::RequiredArg(m_args, m_req, i, "ArgValue<int>").AsInt<int>();
}
template <>
uint64_t RPCHelpMan::ArgValue<uint64_t>(size_t i) const
{
    return rpc_util::RequiredArg(m_args, m_req, i, "ArgValue<long long unsigned int>").AsInt<uint64_t>();
}
// No copy is made; the reference has the same limited life as the one from the JSON accessor
// above.
template <>
const std::string& RPCHelpMan::ArgValue<const std::string&>(size_t i) const
{
    return rpc_util::RequiredArg(m_args, m_req, i, "ArgValue<const std::string&>").get_str();
}

// No check of the declaration here, so any argument may be read this way. Null means that there is
// neither a value nor a default.
template <>
const JsonValue* RPCHelpMan::OptionalArg<const JsonValue*>(size_t i) const
{
    return rpc_util::DetailMaybeArg(nullptr, m_args, m_req, i);
}
template <>
std::optional<double> RPCHelpMan::OptionalArg<std::optional<double>>(size_t i) const
{
    const JsonValue* value = rpc_util::DetailMaybeArg(nullptr, m_args, m_req, i);
    // An empty optional keeps a missing argument apart from a given 0.
    if (!value) return std::nullopt;
    return value->AsReal();
}
template <>
std::optional<bool> RPCHelpMan::OptionalArg<std::optional<bool>>(size_t i) const
{
    const JsonValue* value = rpc_util::DetailMaybeArg(nullptr, m_args, m_req, i);
    // Gives the handler three answers: true, false and not given. A declared default removes the
    // third.
    if (!value) return std::nullopt;
    return value->AsBool();
}
template <>
const std::string* RPCHelpMan::OptionalArg<const std::string*>(size_t i) const
{
    const JsonValue* value = rpc_util::DetailMaybeArg(nullptr, m_args, m_req, i);
    // A null pointer means not given, while an empty text that was given comes back as a pointer
    // to an empty string. The pointer leads into the request or the default.
    if (!value) return nullptr;
    return &value->get_str();
}

// ---- Shared request checks ------------------------------------------------------------------

bool GetRestrictedWalletName(const JSONRPCRequest& request, std::string& out)
{
    // An empty restriction means there is none. out is left untouched then, so callers must look
    // at the result before they read it.
    if (request.wallet_restriction.empty()) return false;
    out = request.wallet_restriction;
    return true;
}

void EnsureNotWalletRestricted(const JSONRPCRequest& request)
{
    if (!request.wallet_restriction.empty()) {
        // The code is the one for an unknown method, so to a restricted user the command looks as
        // if it did not exist.
        throw MakeJSONRPCError(JSONRPCErrorCode::MethodNotFound, "Method not available for wallet-restricted RPC users");
    }
}

void CheckObjectKeys(const JsonValue& object, const std::map<std::string, ExpectedKind>& table, bool allow_null,
                     bool strict)
{
    // The table is a sorted map, so with several faulty members the one whose key sorts first is
    // reported.
    for (const auto& [key, expected] : table) {
        // A value that is not an object is treated as if all its members were null. Unless
        // allow_null is set, the first key of the table is then reported as missing.
        const JsonValue& member = object.IsObject() ? object[key] : g_null_json_value;
        if (!allow_null && member.IsNull()) {
            throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, textformat::format("Missing %s", key));
        }
        // any_kind waives the kind but not the presence of the member, which was tested above.
        // With allow_null, a null passes whatever kind is expected.
        if (!expected.any_kind && member.GetKind() != expected.kind && !(allow_null && member.IsNull())) {
            throw MakeJSONRPCError(JSONRPCErrorCode::TypeError,
                                   textformat::format("JSON value of type %s for field %s is not of expected type %s",
                                                      JsonValueKindName(member.GetKind()), key,
                                                      JsonValueKindName(expected.kind)));
        }
    }
    // The loop above sees only keys of the table; this one looks from the object's side and
    // refuses keys the table does not have.
    if (strict) {
        for (const std::string& key : object.MemberKeys()) {
            if (!table.contains(key)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, textformat::format("Unexpected key %s", key));
            }
        }
    }
}

// ---- RPCResult ------------------------------------------------------------------------------

RPCResult::RPCResult(Kind kind, std::string key, std::string description, std::vector<RPCResult> inner,
                     bool skip_shape_check)
    : RPCResult{kind, std::move(key), /*optional=*/false, std::move(description), std::move(inner), skip_shape_check}
{
}

RPCResult::RPCResult(Kind kind, std::string key, bool optional, std::string description, std::vector<RPCResult> inner,
                     bool skip_shape_check)
    : m_kind{kind}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_is_optional{optional},
      m_skip_shape_check{skip_shape_check}, m_description{std::move(description)}
{
    // Called in the body, once the members are set, since it reads the stored kind and entries.
    CheckInnerDoc();
}

RPCResult::RPCResult(std::string cond, Kind kind, std::string key, std::string description, std::vector<RPCResult> inner)
    : m_kind{kind}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_is_optional{false}, m_skip_shape_check{false},
      m_description{std::move(description)}, m_cond{std::move(cond)}
{
    // The condition becomes the heading "Result (condition):". FormatResultSections takes an empty
    // one for an unconditional result, so it is not accepted here.
    CHECK_NONFATAL(!m_cond.empty());
    CheckInnerDoc();
}

void RPCResult::CheckInnerDoc() const
{
    // An object may be declared without entries; it is then documented as {} and has to be
    // returned empty.
    if (m_kind == Kind::Object) return;
    const bool inner_needed{m_kind == Kind::Array || m_kind == Kind::ArrayFixed || m_kind == Kind::ObjectDynamic};
    // Arrays and dynamic objects must have entries, all other kinds must have none. An Array
    // without entries gives true != true and fails; a Number without entries gives false != true
    // and passes. CheckResultShape and ToSections depend on this when they take the first or last
    // entry.
    CHECK_NONFATAL(inner_needed != m_inner.empty());
}

std::optional<JsonValue::Kind> ExpectedType(RPCResult::Kind kind)
{
    using Kind = RPCResult::Kind;
    switch (kind) {
    case Kind::String:
    case Kind::StringHex:
        return JsonValue::String;
    case Kind::Number:
    // StringAmount is a JSON number in the answer, despite its name.
    case Kind::StringAmount:
    case Kind::NumberTime:
        return JsonValue::Number;
    case Kind::Bool:
        return JsonValue::Bool;
    case Kind::None:
        return JsonValue::Null;
    case Kind::Object:
    case Kind::ObjectDynamic:
        return JsonValue::Object;
    case Kind::Array:
    case Kind::ArrayFixed:
        return JsonValue::Array;
    case Kind::Any:
    // Neither kind says what the value looks like, so the shape check accepts anything for them.
    case Kind::Elision:
        return std::nullopt;
    }
    rpc_util::Unreachable("ExpectedType", __LINE__);
}

// Gives true when the value fits. Otherwise it gives a text for a wrong kind, or an object that
// maps the index or key to the finding below it, so nested faults appear as nested objects.
JsonValue RPCResult::CheckResultShape(const JsonValue& result) const
{
    if (m_skip_shape_check) return true;
    const std::optional<JsonValue::Kind> expected = ExpectedType(m_kind);
    if (!expected) return true;
    // A wrong kind ends the check here; members are compared only when the container itself is of
    // the declared kind.
    if (result.GetKind() != *expected) {
        return textformat::format("returned type is %s, but declared as %s in doc", JsonValueKindName(result.GetKind()),
                                  JsonValueKindName(*expected));
    }

    if (result.IsArray()) {
        JsonValue findings{JsonValue::Object};
        const std::vector<JsonValue>& elements = result.MemberValues();
        for (size_t i = 0; i < elements.size(); ++i) {
            // Elements beyond the declared entries are compared with the last one. An array with a
            // single entry uses it throughout; with two entries, a third element uses the second.
            // There is always at least one entry, so size() - 1 does not wrap around.
            JsonValue answer = m_inner.at(std::min(i, m_inner.size() - 1)).CheckResultShape(elements[i]);
            if (!answer.IsTrue()) findings.PutMember(std::to_string(i), std::move(answer));
        }
        if (findings.Size() == 0) return true;
        return findings;
    }

    if (result.IsObject()) {
        // When an elision comes first, the members are not listed in this documentation, so the
        // object passes unseen. An elision at a later place does not have this effect.
        if (!m_inner.empty() && m_inner.front().m_kind == Kind::Elision) return true;
        JsonValue findings{JsonValue::Object};
        if (m_kind == Kind::ObjectDynamic) {
            const std::vector<std::string>& keys = result.MemberKeys();
            const std::vector<JsonValue>& values = result.MemberValues();
            for (size_t i = 0; i < keys.size(); ++i) {
                // The keys of a dynamic object are data and are not checked; every value is held
                // against the first entry.
                JsonValue answer = m_inner.front().CheckResultShape(values[i]);
                if (!answer.IsTrue()) findings.PutMember(keys[i], std::move(answer));
            }
        } else {
            // The comparison goes both ways: returned keys must be declared, and declared keys
            // must be returned unless they are optional. For an object declared as {}, each
            // returned key is a finding.
            std::set<std::string> declared;
            for (const RPCResult& entry : m_inner) declared.insert(entry.m_key);
            std::map<std::string, JsonValue> members;
            result.MembersToMap(members);
            for (const auto& [key, value] : members) {
                if (!declared.contains(key)) findings.PutMember(key, "key returned that was not in doc");
            }
            for (const RPCResult& entry : m_inner) {
                const auto it = members.find(entry.m_key);
                if (it == members.end()) {
                    if (!entry.m_is_optional) {
                        findings.PutMember(entry.m_key, "key missing, despite not being optional in doc");
                    }
                    continue;
                }
                // An optional member that is present must have the declared shape like any other.
                JsonValue answer = entry.CheckResultShape(it->second);
                if (!answer.IsTrue()) findings.PutMember(entry.m_key, std::move(answer));
            }
        }
        if (findings.Size() == 0) return true;
        return findings;
    }
    // Strings, numbers, booleans and null need no more than the comparison of kinds above.
    return true;
}

// The list is built anew on each call, and the names of the script types are joined from the
// enumeration.
std::vector<RPCResult> ScriptPubKeyResultDoc()
{
    using Kind = RPCResult::Kind;
    return {
        {Kind::String, "asm", "Disassembly of the output script"},
        {Kind::String, "desc", "Inferred descriptor for the output"},
        {Kind::StringHex, "hex", "The raw output script bytes, hex-encoded"},
        {Kind::String, "address", /*optional=*/true, "The Vellnor address (only if a well-defined address exists)"},
        {Kind::String, "type", "The type (one of: " + AllOutputScriptTypeNames() + ")"},
    };
}

// Only the wording of the txid line varies between callers. One declaration covers coinbase and
// ordinary inputs, so each input member except "sequence" is optional; otherwise the shape check
// would report the members that the other sort of input lacks.
std::vector<RPCResult> TxResultDoc(const std::string& txid_text)
{
    using Kind = RPCResult::Kind;
    return {
        {Kind::StringHex, "txid", txid_text},
        {Kind::StringHex, "hash", "The transaction hash (differs from txid for witness transactions)"},
        {Kind::Number, "size", "The serialized transaction size"},
        {Kind::Number, "vsize", "The virtual transaction size (differs from size for witness transactions)"},
        {Kind::Number, "weight", "The transaction's weight (between vsize*4-3 and vsize*4)"},
        {Kind::Number, "version", "The version"},
        {Kind::NumberTime, "locktime", "The lock time"},
        {Kind::Array, "vin", "",
         {{Kind::Object, "", "",
           {
               {Kind::StringHex, "coinbase", /*optional=*/true, "The coinbase value (only if coinbase transaction)"},
               {Kind::StringHex, "txid", /*optional=*/true, "The transaction id (if not coinbase transaction)"},
               {Kind::Number, "vout", /*optional=*/true, "The output number (if not coinbase transaction)"},
               {Kind::Object, "scriptSig", /*optional=*/true, "The script (if not coinbase transaction)",
                {
                    {Kind::String, "asm", "Disassembly of the signature script"},
                    {Kind::StringHex, "hex", "The raw signature script bytes, hex-encoded"},
                }},
               {Kind::Array, "txinwitness", /*optional=*/true, "",
                {{Kind::StringHex, "hex", "hex-encoded witness data (if any)"}}},
               {Kind::Number, "sequence", "The script sequence number"},
           }}}},
        {Kind::Array, "vout", "",
         {{Kind::Object, "", "",
           {
               {Kind::StringAmount, "value", "The value in COIN"},
               {Kind::Number, "n", "index"},
               {Kind::Object, "scriptPubKey", "", ScriptPubKeyResultDoc()},
           }}}},
    };
}

std::string AllOutputScriptTypeNames()
{
    std::string names;
    // Relies on the enumeration starting at 0, having no gaps, and ending with CHECKMODERNPOLICY.
    // A type added after that one would be missing from the help until this bound is moved.
    for (int t = 0; t <= static_cast<int>(OutputScriptType::CHECKMODERNPOLICY); ++t) {
        if (!names.empty()) names += ", ";
        names += OutputScriptTypeName(static_cast<OutputScriptType>(t));
    }
    return names;
}

// ---- Help text ------------------------------------------------------------------------------

void HelpSections::Add(HelpSection line)
{
    // The width is taken before the line is moved away. It counts bytes, and lines without a right
    // side widen the column as well.
    m_widest_left = std::max(m_widest_left, line.m_left.size());
    m_entries.push_back(std::move(line));
}

std::string HelpSections::ToString() const
{
    std::string out;
    // The right column begins four places after the longest left side: with a widest left side of
    // 10 it starts at 14.
    const size_t pad = m_widest_left + 4;
    for (const HelpSection& s : m_entries) {
        // A line break on the left would throw off the padding of the right column.
        CHECK_NONFATAL(s.m_left.find('\n') == std::string::npos);
        // Lines without a right side are written unpadded, so that they do not end in spaces.
        if (s.m_right_text.empty()) {
            out += s.m_left;
            out += "\n";
            continue;
        }
        std::string left = s.m_left;
        left.resize(pad, ' ');
        out += left;
        // Continuation lines start in the right column; their leading spaces give way to the pad.
        const std::string& right = s.m_right_text;
        size_t begin = 0;
        size_t nl = right.find('\n');
        while (true) {
            out += right.substr(begin, nl == std::string::npos ? std::string::npos : nl - begin);
            if (nl == std::string::npos) break;
            out += "\n";
            out.append(pad, ' ');
            // Skips the spaces that the text has after its line break, so continuation lines align
            // with the right column however they are indented in the source.
            begin = right.find_first_not_of(' ', nl + 1);
            // Nothing but spaces follows the break, so there is no further line to write.
            if (begin == std::string::npos) break;
            nl = right.find('\n', begin + 1);
        }
        out += "\n";
    }
    return out;
}

// The form of a member inside an object, with its key in front. The one-line form has no space
// after the colon.
std::string RPCArg::ToStringObj(bool oneline) const
{
    std::string res = "\"" + FirstName() + (oneline ? "\":" : "\": ");
    switch (m_type) {
    case Type::STR:
        return res + "\"str\"";
    case Type::STR_HEX:
        return res + "\"hex\"";
    case Type::NUM:
        return res + "n";
    case Type::RANGE:
        return res + "n or [n,n]";
    case Type::AMOUNT:
        return res + "amount";
    case Type::BOOL:
        return res + "bool";
    case Type::ARR:
        res += "[";
        // Array elements have no key, so they take the keyless form of ToString: an array "a" of
        // strings "b" gives "a":["b",...] on one line.
        for (const RPCArg& inner : m_inner) res += inner.ToString(oneline) + ",";
        return res + "...]";
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        break; // an object member form is never asked of an object type
    }
    rpc_util::Unreachable("ToStringObj", __LINE__);
}

std::string RPCArg::ToString(bool oneline) const
{
    if (oneline && !m_opts.oneline_description.empty()) {
        // With -rpcdoccheck, a one-line text that begins with a quote is refused for an argument
        // that is not a string, since the quote would present it as one.
        if (m_opts.oneline_description[0] == '"' && !rpc_util::IsStringType(m_type) &&
            g_args_manager.GetBoolOption("-rpcdoccheck", false)) {
            throw std::runtime_error(FormatInternalBugMessage(
                textformat::format("non-string RPC arg \"%s\" quotes oneline_description:\n%s", m_names,
                                   m_opts.oneline_description),
                __FILE__, __LINE__, "ToString"));
        }
        return m_opts.oneline_description;
    }
    const auto joined_members = [&] {
        std::string res;
        for (const RPCArg& inner : m_inner) {
            // The comma goes before each member but the first, which leaves no trailing comma
            // before the closing brace.
            if (!res.empty()) res += ",";
            res += inner.ToStringObj(oneline);
        }
        return res;
    };
    switch (m_type) {
    case Type::STR_HEX:
    case Type::STR:
        return "\"" + FirstName() + "\"";
    case Type::NUM:
    case Type::RANGE:
    case Type::AMOUNT:
    case Type::BOOL:
        // Bare names stand for values that are written without quotes; the string types above show
        // the name in quotes.
        return FirstName();
    case Type::OBJ:
        return "{" + joined_members() + "}";
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        // The dots say that further keys may follow, while the plain OBJ above lists all its
        // members.
        return "{" + joined_members() + ",...}";
    case Type::ARR: {
        std::string res;
        // gettxoutproof's list of txids becomes ["txid",...] this way.
        for (const RPCArg& inner : m_inner) res += inner.ToString(oneline) + ",";
        return "[" + res + "...]";
    }
    }
    rpc_util::Unreachable("ToString", __LINE__);
}

std::string RPCArg::DescribeOptionality(bool named) const
{
    std::string ret = "(";
    // type_str holds two texts: the first replaces the value in the left column, and this second
    // one replaces the type name in the brackets.
    ret += m_opts.type_str.empty() ? RPCArgTypeName(*this) : m_opts.type_str.at(1);
    if (const DefaultHint* hint = std::get_if<DefaultHint>(&m_fallback)) {
        // A hint is inserted as it stands, while a real default is written as JSON, so a string
        // default appears in quotes. For prove_witness the result begins with (boolean, optional,
        // default=false).
        ret += ", optional, default=" + *hint;
    } else if (const Default* def = std::get_if<Default>(&m_fallback)) {
        ret += ", optional, default=" + def->WriteJson();
    } else if (std::get<Optional>(m_fallback) == Optional::NO) {
        // Reached only after the other two alternatives were ruled out; std::get would throw if
        // the fallback held one of them.
        ret += ", required";
    } else if (named) {
        // An element of an array gets no word on being optional, because the surrounding list
        // already shows that it can repeat or be absent.
        ret += ", optional";
    }
    ret += ")";
    if (m_type == Type::OBJ_NAMED_PARAMS) ret += " Options object that can be used to pass named arguments, listed below.";
    if (!m_description.empty()) ret += " " + m_description;
    return ret;
}

// Adds the lines of one argument and calls itself for members, two places further in. At top level
// the numbered line written by HelpText already has the description, so only containers add
// anything there.
void HelpSections::AddArgument(const RPCArg& arg, size_t indent, SectionNesting nesting)
{
    using Type = RPCArg::Type;
    const std::string ind(indent, ' ');
    const std::string next(indent + 2, ' ');
    const bool named = nesting == SectionNesting::InObject;
    const bool top = nesting == SectionNesting::TopLevel;
    // A container member of an object shows its key, which needs a single name.
    const auto container_key = [&] { return named ? "\"" + arg.GetName() + "\": " : std::string{}; };
    switch (arg.m_type) {
    case Type::STR_HEX:
    case Type::STR:
    case Type::NUM:
    case Type::AMOUNT:
    case Type::RANGE:
    case Type::BOOL:
    case Type::OBJ_NAMED_PARAMS: {
        if (top) return; // the numbered line says it all
        std::string left;
        // A type_str changes the left column for members of an object only; array elements keep
        // their usual form.
        if (arg.m_opts.type_str.empty()) {
            left = named ? arg.ToStringObj(false) : arg.ToString(false);
        } else {
            left = named ? "\"" + arg.GetName() + "\": " + arg.m_opts.type_str.at(0) : arg.ToString(false);
        }
        Add({ind + left + ",", arg.DescribeOptionality(named)});
        return;
    }
    case Type::OBJ:
    case Type::OBJ_USER_KEYS:
        // At top level the right side stays empty and the closing line has no comma, as no sibling
        // follows within the same structure.
        Add({ind + container_key() + "{", top ? "" : arg.DescribeOptionality(named)});
        for (const RPCArg& inner : arg.m_inner) AddArgument(inner, indent + 2, SectionNesting::InObject);
        // Marks that the user may add more keys than the samples shown.
        if (arg.m_type == Type::OBJ_USER_KEYS) Add({next + "...", ""});
        Add({ind + "}" + (top ? "" : ","), ""});
        return;
    case Type::ARR:
        Add({ind + container_key() + "[", top ? "" : arg.DescribeOptionality(named)});
        for (const RPCArg& inner : arg.m_inner) AddArgument(inner, indent + 2, SectionNesting::InArray);
        // Arrays always get this line, as their elements can repeat.
        Add({next + "...", ""});
        Add({ind + "]" + (top ? "" : ","), ""});
        return;
    }
}

namespace rpc_util {
std::string ResultTypeNote(const RPCResult& r, const std::string& words)
{
    // Gives, for example, (numeric, optional) followed by the description. Without a description
    // nothing follows the bracket, not even a space.
    std::string note = "(" + words + (r.m_is_optional ? ", optional" : "") + ")";
    if (!r.m_description.empty()) note += " " + r.m_description;
    return note;
}
} // namespace rpc_util

// Writes one result as lines of help, members two places further in. The nesting decides on key
// and separator: only members of an object show their key, and only the top level goes without a
// comma.
void RPCResult::ToSections(HelpSections& sections, SectionNesting nesting, size_t indent) const
{
    const std::string ind(indent, ' ');
    const std::string next(indent + 2, ' ');
    const std::string sep = nesting == SectionNesting::TopLevel ? "" : ",";
    const std::string key = nesting == SectionNesting::InObject ? "\"" + m_key + "\" : " : "";
    const auto note = [&](const std::string& words) { return rpc_util::ResultTypeNote(*this, words); };
    // A container's last element loses its separator unless a "..." line follows it.
    const auto close = [&](bool open_ended, const char* closing) {
        if (open_ended) {
            sections.Add({next + "...", ""});
        } else {
            // Takes the comma off the line written last, which belongs to the final member. Nested
            // entries all end their last line with a comma, so it is that comma and nothing else
            // that goes.
            sections.m_entries.back().m_left.pop_back();
        }
        sections.Add({ind + closing + sep, ""});
    };

    switch (m_kind) {
    case Kind::Elision:
        sections.Add({ind + "..." + sep, m_description});
        return;
    // There is no form to print for this kind. FormatResultSections skips it at top level; as a
    // member it ends in the failure below.
    case Kind::Any:
        break;
    case Kind::None:
        sections.Add({ind + "null" + sep, note("json null")});
        return;
    case Kind::String:
        sections.Add({ind + key + "\"str\"" + sep, note("string")});
        return;
    case Kind::StringAmount:
    case Kind::Number:
        sections.Add({ind + key + "n" + sep, note("numeric")});
        return;
    case Kind::StringHex:
        sections.Add({ind + key + "\"hex\"" + sep, note("string")});
        return;
    case Kind::NumberTime:
        sections.Add({ind + key + "xxx" + sep, note("numeric")});
        return;
    case Kind::Bool:
        sections.Add({ind + key + "true|false" + sep, note("boolean")});
        return;
    case Kind::ArrayFixed:
    case Kind::Array:
        sections.Add({ind + key + "[", note("json array")});
        for (const RPCResult& inner : m_inner) inner.ToSections(sections, SectionNesting::InArray, indent + 2);
        CHECK_NONFATAL(!m_inner.empty());
        // The "..." line is added for arrays that can grow, but not after a final elision, which
        // has already printed one. A fixed array never gets it.
        close(m_kind == Kind::Array && m_inner.back().m_kind != Kind::Elision, "]");
        return;
    case Kind::ObjectDynamic:
    case Kind::Object:
        // Only an Object can be empty at this point; for ObjectDynamic the constructor demands an
        // entry. The braces then stand on a single line.
        if (m_inner.empty()) {
            sections.Add({ind + key + "{}" + sep, note("empty JSON object")});
            return;
        }
        sections.Add({ind + key + "{", note("json object")});
        for (const RPCResult& inner : m_inner) inner.ToSections(sections, SectionNesting::InObject, indent + 2);
        close(m_kind == Kind::ObjectDynamic && m_inner.back().m_kind != Kind::Elision, "}");
        return;
    }
    rpc_util::Unreachable("ToSections", __LINE__);
}

std::string FormatResultSections(const RPCResultList& results)
{
    std::string out;
    for (const RPCResult& r : results.m_results) {
        // Such a result leaves no trace in the help, not even a heading.
        if (r.m_kind == RPCResult::Kind::Any) continue;
        out += r.m_cond.empty() ? "\nResult:\n" : "\nResult (" + r.m_cond + "):\n";
        // Each alternative has its own sections, so a wide line in one does not push out the right
        // column of another.
        HelpSections sections;
        r.ToSections(sections);
        out += sections.ToString();
    }
    return out;
}

std::string ExamplesSection(const std::string& examples)
{
    // The text is appended unchanged, so it has to bring its own line ends, as the RpcExample
    // functions below do.
    return examples.empty() ? std::string{} : "\nExamples:\n" + examples;
}

std::string RPCHelpMan::FormatHelp(std::string_view format) const
{
    if (format == "default") return HelpText();
    if (format == "args_cli") return ArgsCliText();
    // HandleRequest passes on whatever name the "format" command was given, so unknown names do
    // arrive here.
    throw std::runtime_error("unrecogonized help format");
}

std::string RPCHelpMan::HelpText() const
{
    std::string usage = m_name;
    bool was_optional = false;
    for (const RPCArg& arg : m_args) {
        if (arg.m_opts.hidden) break; // this and every later argument stay out of help
        usage += " ";
        // Neighbouring optional arguments share one pair of brackets, opened at the first and
        // closed before the next required one. gettxoutproof gives: gettxoutproof ["txid",...] (
        // "blockhash" options ).
        if (arg.IsOptional()) {
            if (!was_optional) usage += "( ";
            was_optional = true;
        } else {
            if (was_optional) usage += ") ";
            was_optional = false;
        }
        usage += arg.ToString(/*oneline=*/true);
    }
    // Closes the group when the last shown argument was optional, since no required argument came
    // to close it.
    if (was_optional) usage += " )";

    std::string out = usage + "\n\n" + std::string{TrimStringView(m_description)} + "\n";

    // Two separate lists, each with its own column width, because they are printed under separate
    // headings.
    HelpSections numbered;
    HelpSections named_only;
    for (size_t i = 0; i < m_args.size(); ++i) {
        const RPCArg& arg = m_args[i];
        if (arg.m_opts.hidden) break;
        numbered.Add({std::to_string(i + 1) + ". " + arg.FirstName(), arg.DescribeOptionality(/*named=*/true)});
        numbered.AddArgument(arg, 5, SectionNesting::TopLevel);
        // Options are listed under "Named Arguments", without a number. AddArgument prints no
        // members for the object itself, so this is where they are shown.
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) {
                named_only.Add({inner.FirstName(), inner.DescribeOptionality(/*named=*/true)});
                named_only.AddArgument(inner, 5, SectionNesting::TopLevel);
            }
        }
    }
    // A heading appears only if lines follow it; a command without arguments gets neither of the
    // two.
    if (!numbered.Empty()) out += "\nArguments:\n";
    out += numbered.ToString();
    if (!named_only.Empty()) out += "\nNamed Arguments:\n";
    out += named_only.ToString();

    out += FormatResultSections(m_results);
    out += ExamplesSection(m_examples);
    return out;
}

std::string RPCHelpMan::ArgsCliText() const
{
    // Builds name:type pairs separated by commas, with aliases still joined by bars. Hidden
    // arguments are included, unlike in HelpText. gettxoutproof gives txids:json
    // array,blockhash:string,options:json object.
    std::string out;
    for (const RPCArg& arg : m_args) {
        // Clients offer file completion for arguments that name a file.
        const bool is_file = ToLowerAscii(arg.m_description).find("file") != std::string::npos;
        out += arg.m_names + ":" + (is_file ? std::string{"file"} : RPCArgTypeName(arg)) + ",";
    }
    // Removes the comma after the last pair. Without arguments there is nothing to remove, and
    // pop_back on an empty string is not allowed.
    if (!out.empty()) out.pop_back();
    return out;
}

// ---- Examples -------------------------------------------------------------------------------

namespace rpc_util {
/** The node's JSON-RPC endpoint at the default port. */
constexpr char EXAMPLE_RPC_URL[] = "http://127.0.0.1:53332/";

std::string ShellQuoteIfNeeded(const std::string& text)
{
    // Only a space or a quote of either sort leads to quoting. So [1,2] stays as it is, while
    // ["a"] is quoted because of its double quotes.
    if (text.find_first_of(" \"'") == std::string::npos) return text;
    return ShellQuote(text);
}

// params_text must be finished JSON, an array or an object, since it is inserted unchanged. It
// lands inside a single-quoted shell string, so it must not contain a single quote.
std::string CurlExample(const std::string& method, const std::string& params_text)
{
    return "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"" + method +
           "\", \"params\": " + params_text + "}' -H 'content-type: application/json' " + EXAMPLE_RPC_URL + "\n";
}
} // namespace rpc_util

std::string RpcExampleCli(const std::string& method, const std::string& args)
{
    // The arguments are used as they are, so the caller has to quote them for the shell.
    return "> vellnor-cli " + method + " " + args + "\n";
}

std::string RpcExampleCurl(const std::string& method, const std::string& args)
{
    // The brackets turn the text into a JSON array of positional parameters; args must be valid
    // JSON elements separated by commas.
    return rpc_util::CurlExample(method, "[" + args + "]");
}

std::string RpcExampleCliNamed(const std::string& method, const RpcExampleNamedArgs& args)
{
    std::string out = "> vellnor-cli -named " + method;
    for (const auto& [name, value] : args) {
        // Strings are written without JSON quotes, as the shell passes them on as text; other
        // values are written as JSON. A true becomes name=true, and a text with a space is quoted
        // for the shell.
        out += " " + name + "=" + rpc_util::ShellQuoteIfNeeded(value.IsString() ? value.get_str() : value.WriteJson());
    }
    return out + "\n";
}

std::string RpcExampleCurlNamed(const std::string& method, const RpcExampleNamedArgs& args)
{
    // Named parameters travel as a JSON object, where RpcExampleCurl sends an array. Strings keep
    // their JSON quotes here, because the result is JSON and not a shell word.
    JsonValue params{JsonValue::Object};
    for (const auto& [name, value] : args) params.PutMember(name, value);
    return rpc_util::CurlExample(method, params.WriteJson());
}
