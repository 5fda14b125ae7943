#ifndef ORRINDEL_RPC_UTIL_H
#define ORRINDEL_RPC_UTIL_H

#include <json/json_value.h>
#include <rpc/request.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Every RPC command is described by an RPCHelpMan: its arguments (RPCArg), its result shapes
// (RPCResult), its help text and examples, and its handler. Descriptions are values, rebuilt by
// their factory for every request; nothing here is shared between threads. Broken descriptions
// and misused accessors throw NonFatalCheckError.

struct RPCArg;

/** What contains the element being rendered in help. */
enum class SectionNesting { InArray = 0, InObject = 1, TopLevel = 2 };

/** One help line in two columns; the left column is a single line. */
struct HelpSection {
    std::string m_left;
    std::string m_right_text; //!< may span lines; empty for a left-only line
};

/** A block of help lines laid out together in two columns. */
class HelpSections
{
public:
    void Add(HelpSection line);
    /** The lines of an argument's inner structure at the given indentation. */
    void AddArgument(const RPCArg& arg, size_t indent, SectionNesting nesting);
    /** The block laid out: left columns padded to the widest + 4, continuation lines aligned. */
    std::string ToString() const;
    bool Empty() const { return m_entries.empty(); }

    std::vector<HelpSection> m_entries;
    size_t m_widest_left{0}; //!< measured when a line is added
};

/** Options of one argument; all off or empty unless given. */
struct RPCArgOptions {
    bool skip_type_check{false};      //!< the given value is not tested against the type
    std::string oneline_description;  //!< replaces the generated one-line summary in help
    std::vector<std::string> type_str; //!< empty, or {summary form, type words} for help
    bool hidden{false};               //!< left out of help (this and every later argument)
    bool also_positional{false};      //!< an options field that may share a top-level argument's name
};

/** One argument of a command: names, type, fallback, help text and inner arguments. */
struct RPCArg {
    enum class Type {
        OBJ = 0,
        ARR = 1,
        STR = 2,
        NUM = 3,
        BOOL = 4,
        OBJ_NAMED_PARAMS = 5, //!< options object whose fields may also be named parameters
        OBJ_USER_KEYS = 6,    //!< object whose keys the user chooses
        AMOUNT = 7,           //!< number or string, decided by the amount parser
        STR_HEX = 8,
        RANGE = 9,            //!< number or [begin, end], decided by the range parser
    };

    enum class Optional {
        NO = 0,      //!< required
        OMITTED = 1, //!< may be left out; no default value
    };
    /** A text describing the default for help; the handler supplies the value itself. */
    using DefaultHint = std::string;
    /** The value the accessors return when the argument is left out. */
    using Default = JsonValue;
    using Fallback = std::variant<Optional, DefaultHint, Default>;

    std::string m_names; //!< "name" or "name|alias|..."; the first is the primary name
    Type m_type;         //!< for a multi-name argument the type of its first name
    std::vector<Type> m_type_per_name; //!< empty, or one type per name
    std::vector<RPCArg> m_inner;       //!< members, elements or fields of a container
    Fallback m_fallback;
    std::string m_description;
    RPCArgOptions m_opts;

    /** A scalar argument; a container type fails the check. */
    RPCArg(std::string name, Type type, Fallback fallback, std::string description, RPCArgOptions opts = {});
    /** A container argument; a scalar type fails the check. */
    RPCArg(std::string name, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
           RPCArgOptions opts = {});
    /** One type per "|"-separated name; an empty type list throws std::out_of_range. */
    RPCArg(std::string names, std::vector<Type> types, Fallback fallback, std::string description,
           std::vector<RPCArg> inner, RPCArgOptions opts = {});

    /** m_names up to the first "|". */
    std::string FirstName() const;
    /** m_names of a single-name argument; a "|" fails the check. */
    std::string GetName() const;
    /** False only for Optional::NO. */
    bool IsOptional() const;
    /** JSON true when the value (null when not given) suits the argument, else the mismatch text. */
    JsonValue CheckValueKind(const JsonValue& value) const;

    /** The usage-line form (oneline true) or the nested form (false). */
    std::string ToString(bool oneline) const;
    /** The form as a member of an object. */
    std::string ToStringObj(bool oneline) const;
    /** The right column of an argument line: "(type words, optionality) description". */
    std::string DescribeOptionality(bool named) const;
};

/** The JSON kind a type requires; none for AMOUNT and RANGE. */
std::optional<JsonValue::Kind> ExpectedType(RPCArg::Type type);
/** "string", "numeric", "boolean", "json object", ... of the argument's type. */
std::string RPCArgTypeName(const RPCArg& arg);

/** One node of a result schema, mirroring the JSON value it describes. */
struct RPCResult {
    enum class Kind : int32_t {
        Object = 0,
        Array = 1,   //!< the last inner entry stands for every further element
        String = 2,
        Number = 3,
        Bool = 4,
        None = 5,
        Any = 6,     //!< every value passes; left out of help
        StringAmount = 7,
        StringHex = 8,
        ObjectDynamic = 9, //!< the first inner entry describes every member
        ArrayFixed = 10,   //!< elements described one by one
        NumberTime = 11,
        Elision = 12,      //!< described elsewhere; as an object's first entry it waives the member check
    };

    Kind m_kind;
    std::string m_key; //!< member name; empty for roots, elements and elisions
    std::vector<RPCResult> m_inner;
    bool m_is_optional;
    bool m_skip_shape_check;
    std::string m_description;
    std::string m_cond; //!< root only: when this alternative is the one returned

    RPCResult(Kind kind, std::string key, std::string description, std::vector<RPCResult> inner = {},
              bool skip_shape_check = false);
    RPCResult(Kind kind, std::string key, bool optional, std::string description, std::vector<RPCResult> inner = {},
              bool skip_shape_check = false);
    /** A conditional alternative; the condition must not be empty. */
    RPCResult(std::string cond, Kind kind, std::string key, std::string description, std::vector<RPCResult> inner = {});

    /** Containers (Array, ArrayFixed, ObjectDynamic) need inner results, scalars have none; Object may. */
    void CheckInnerDoc() const;
    /**
     * Bool true when the value conforms; otherwise a finding text, or an object of findings keyed
     * by member name or element index, nested as deep as the schema.
     */
    JsonValue CheckResultShape(const JsonValue& result) const;
    /** Appends the help lines of this node and its subtree. */
    void ToSections(HelpSections& sections, SectionNesting nesting = SectionNesting::TopLevel, size_t indent = 0) const;
};

/** The JSON kind a result kind requires; none for Any and Elision. */
std::optional<JsonValue::Kind> ExpectedType(RPCResult::Kind kind);

/** The result alternatives of one command, in help and comparison order. */
struct RPCResultList {
    std::vector<RPCResult> m_results;
    RPCResultList(RPCResult result) : m_results{std::move(result)} {}
    RPCResultList(std::initializer_list<RPCResult> results) : m_results{results} {}
    RPCResultList(std::vector<RPCResult> results) : m_results{std::move(results)} {}
};

/** The five members of an output-script object. */
std::vector<RPCResult> ScriptPubKeyResultDoc();
/** The members of a decoded transaction (TxToUniv at the detail level), its "txid" row described by txid_text. */
std::vector<RPCResult> TxResultDoc(const std::string& txid_text);
/** The output script type names joined with ", ". */
std::string AllOutputScriptTypeNames();

/** The command-line and curl examples of the help texts. */
using RpcExampleNamedArgs = std::vector<std::pair<std::string, JsonValue>>;
std::string RpcExampleCli(const std::string& method, const std::string& args);
std::string RpcExampleCurl(const std::string& method, const std::string& args);
std::string RpcExampleCliNamed(const std::string& method, const RpcExampleNamedArgs& args);
std::string RpcExampleCurlNamed(const std::string& method, const RpcExampleNamedArgs& args);

/** Every "Result:" block of the help, skipping Any alternatives. */
std::string FormatResultSections(const RPCResultList& results);
/** "" or "\nExamples:\n" + examples. */
std::string ExamplesSection(const std::string& examples);

/** An options-object key's expected JSON kind, or any kind. */
struct ExpectedKind {
    bool any_kind{false};
    JsonValue::Kind kind{JsonValue::Null};
};

/**
 * Checks the members of an options object against the table (in key order), then, with strict,
 * refuses keys foreign to it. Errors are JSON-RPC -3 error objects ("Missing %s", "JSON value of
 * type %s for field %s is not of expected type %s", "Unexpected key %s").
 */
void CheckObjectKeys(const JsonValue& object, const std::map<std::string, ExpectedKind>& table, bool allow_null,
                     bool strict);

/** True and the restriction into out when the request's user is restricted to one wallet. */
bool GetRestrictedWalletName(const JSONRPCRequest& request, std::string& out);
/** Throws -32601 "Method not available for wallet-restricted RPC users" for a restricted user. */
void EnsureNotWalletRestricted(const JSONRPCRequest& request);

/**
 * The description of one RPC command. Built fresh by its factory for each request; the accessors
 * read the request only while the handler runs.
 */
class RPCHelpMan
{
public:
    using RPCMethodImpl = std::function<JsonValue(const RPCHelpMan&, const JSONRPCRequest&)>;

    /** Applies the construction rules (names unique, options fields, default kinds). */
    RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResultList results,
               std::string examples, RPCMethodImpl fun);

    /**
     * The argument map, the help (or the refusal of a bad parameter count, as std::runtime_error
     * with the help text), the kind check (-3 "Wrong type passed:\n%s"), the handler, and with
     * "-rpcdoccheck" the result check.
     */
    JsonValue HandleRequest(const JSONRPCRequest& request) const;

    /** (whole m_names, named-only) per argument; an options object's fields just before it. */
    std::vector<std::pair<std::string, bool>> ArgNames() const;
    /** Rows [command, position, name, is a string type] for every name. */
    JsonValue ArgMap() const;
    /** The number of required positions <= count <= the number of arguments. */
    bool AcceptsArgCount(size_t count) const;
    /** The position of the first argument whose first name is key; an unknown key fails the check. */
    size_t GetParamIndex(std::string_view key) const;

    /** A required argument or one with a default (T: const JsonValue&, bool, int, uint64_t, const std::string&). */
    template <typename R>
    R ArgValue(size_t i) const;
    template <typename R>
    R ArgValue(std::string_view key) const
    {
        return ArgValue<R>(GetParamIndex(key));
    }
    /**
     * An argument that may be left out (R: const JsonValue*, std::optional<double>,
     * std::optional<bool>, const std::string*); empty when neither given nor defaulted.
     */
    template <typename R>
    R OptionalArg(size_t i) const;
    template <typename R>
    R OptionalArg(std::string_view key) const
    {
        return OptionalArg<R>(GetParamIndex(key));
    }

    /** "default" (HelpText), "args_cli" (ArgsCliText), else std::runtime_error "unrecogonized help format". */
    std::string FormatHelp(std::string_view format) const;
    std::string HelpText() const;
    std::string ArgsCliText() const;

    const std::string m_name;

private:
    const RPCMethodImpl m_fun;
    const std::string m_description;
    const std::vector<RPCArg> m_args;
    const RPCResultList m_results;
    const std::string m_examples;
    mutable const JSONRPCRequest* m_req{nullptr}; //!< set only while the handler runs
};

template <>
const JsonValue& RPCHelpMan::ArgValue<const JsonValue&>(size_t i) const;
template <>
bool RPCHelpMan::ArgValue<bool>(size_t i) const;
template <>
int RPCHelpMan::ArgValue<int>(size_t i) const;
template <>
uint64_t RPCHelpMan::ArgValue<uint64_t>(size_t i) const;
template <>
const std::string& RPCHelpMan::ArgValue<const std::string&>(size_t i) const;
template <>
const JsonValue* RPCHelpMan::OptionalArg<const JsonValue*>(size_t i) const;
template <>
std::optional<double> RPCHelpMan::OptionalArg<std::optional<double>>(size_t i) const;
template <>
std::optional<bool> RPCHelpMan::OptionalArg<std::optional<bool>>(size_t i) const;
template <>
const std::string* RPCHelpMan::OptionalArg<const std::string*>(size_t i) const;

/** A function that builds a fresh description of one command. */
using RPCDescriptionFactory = RPCHelpMan (*)();

#endif // ORRINDEL_RPC_UTIL_H
