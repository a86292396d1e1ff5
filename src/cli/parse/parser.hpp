#pragma once
// A small command-line parser over declarative tables: subcommands, positional and named
// arguments, typed value readers, defaults given as texts, repeatable options, requires and
// conflicts, one global option, help and version. Usage errors and help are returned as texts
// with their exit code; nothing here prints or exits.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/parse/exit.hpp"

namespace ostrand::cli {

enum class ValueKind { Text, Path, U64, U32, Port, F64, Choice, Flag };

struct ArgSpec {
    std::string id;
    std::string long_name;  // without the leading "--"; empty (with no short name) for a positional
    char short_name = 0;
    std::vector<std::string> visible_aliases;  // further long names
    std::string value_name;
    ValueKind kind = ValueKind::Text;
    std::optional<std::string> default_text;
    bool repeatable = false;  // an option appends per occurrence; a positional takes every later word
    bool required = false;
    std::string required_unless;  // id: required unless that argument is given
    std::string requires_id;      // id that must be given along with this one
    std::string conflicts_with;   // id that must not be given along with this one
    std::vector<std::pair<std::string, std::string>> choices;  // value and its help
    std::string help;

    bool positional() const { return long_name.empty() && short_name == 0; }
    bool flag() const { return kind == ValueKind::Flag; }
};

struct CommandSpec {
    std::string name;
    std::string about;
    std::string long_about;  // empty: the long help shows `about`
    bool hidden = false;
    std::vector<ArgSpec> args;

    const ArgSpec* find(std::string_view id) const;
};

struct RootSpec {
    std::string name;
    std::string version;
    std::string about;
    std::string long_about;
    ArgSpec global;  // accepted before and after the subcommand
    std::vector<CommandSpec> commands;
};

// What the parser read for one subcommand: given values (defaults filled in) by argument id.
struct Matches {
    std::string command;
    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, ValueKind> kinds;
    std::vector<std::string> global_values;  // every occurrence of the global option, in order

    bool given(const std::string& id) const;
};

// The parser's own end of the process: help or version on standard output (code 0), or the short
// help or a usage error on standard error (code 2).
struct ParseExit {
    int code = code_of(Exit::Ok);
    std::string out;
    std::string err;    // as it stands
    std::string error;  // a usage error, shown under the program's own error heading
};

using ParseOutcome = std::variant<Matches, ParseExit>;

// `args` excludes the program's own path.
ParseOutcome parse_args(const RootSpec& root, const std::vector<std::string>& args);

// Typed readers; a failure gives the reason shown after the value.
struct ReadFailure {
    std::string reason;
};
std::variant<std::uint64_t, ReadFailure> read_unsigned(std::string_view text, std::uint64_t max);
std::variant<std::uint16_t, ReadFailure> read_port(std::string_view text);
std::variant<double, ReadFailure> read_f64(std::string_view text);

std::string render_help(const RootSpec& root, const CommandSpec* cmd, bool long_help);
// An argument as the long help names it ("-q, --quiet", "--json <JSON>", "<PATHS>...") and its
// text there, aliases and default included: what other renderings of the help take them from.
std::string render_option_name(const ArgSpec& a);
std::string render_option_help(const ArgSpec& a);
std::string render_usage_line(const RootSpec& root, const CommandSpec* cmd);
// MESSAGE, the usage line and the pointer to --help: a usage error without its heading.
std::string render_usage_error(const RootSpec& root, const CommandSpec* cmd, std::string_view message);

}  // namespace ostrand::cli
