/*
 * Turns a word list into either the matched values of one subcommand or a finished exit with its
 * text, and renders help from the same spec tables. parse_args handles the words before the
 * subcommand, then hands the rest to SubParser, which looks up options, checks values, stores them
 * in the shared Matches and settles rules between arguments once the words run out. Defaults go in
 * last, because until then presence in Matches means the user typed the argument. Failures travel
 * up as ParseExit values, so the first one met ends the parse.
 */
#include "cli/parse/parser.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cli/parse/values.hpp"
#include "platform/decimal.hpp"

namespace ostrand::cli {

// The pointer refers into `args`, so it holds only while that vector is left unchanged; an unknown
// id gives null.
const ArgSpec* CommandSpec::find(std::string_view id) const {
    for (const auto& a : args)
        if (a.id == id) return &a;
    return nullptr;
}

// Tests for the key alone. During parsing that means the user typed the argument; once
// SubParser::finish has filled in the defaults, a defaulted argument counts as given too.
bool Matches::given(const std::string& id) const { return values.contains(id); }

// Accepts one leading '+' and then digits only, so "+7" reads as 7 while "+" alone, "-7" and "7 "
// fail as invalid digits. `max` is inclusive, which lets one reader serve both the 32-bit and
// 64-bit kinds.
std::variant<std::uint64_t, ReadFailure> read_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return ReadFailure{"cannot parse integer from empty string"};
    std::string_view s = text;
    if (s.front() == '+') s.remove_prefix(1);
    // A stray character is named before a size that is too large, however long the digits run.
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
        return ReadFailure{"invalid digit found in string"};
    auto v = parse_decimal(s);
    if (!v || *v > max) return ReadFailure{"number too large to fit in target type"};
    return *v;
}

// Reads the sign apart from the digits so that a well-formed number outside the range is told its
// range: "-5" gives "-5 is not in 0..=65535" instead of an invalid digit. "-0" is accepted as 0.
std::variant<std::uint16_t, ReadFailure> read_port(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // The bound is far above 65535 on purpose: 70000 must get through here to reach the range
    // message below, and only a number beyond INT64_MAX is called too large.
    auto r = read_unsigned(s, INT64_MAX);
    if (auto* f = std::get_if<ReadFailure>(&r)) {
        if (text.empty()) return *f;
        // With a lone "+" or "-" the reader saw an empty string, but the user did type something,
        // so the reason becomes an invalid digit. A truly empty text has already returned the
        // reader's own reason.
        return ReadFailure{s.empty() ? "invalid digit found in string" : f->reason};
    }
    std::uint64_t v = std::get<std::uint64_t>(r);
    if (negative && v != 0) return ReadFailure{fmt::format("-{} is not in 0..=65535", v)};
    if (v > 65535) return ReadFailure{fmt::format("{} is not in 0..=65535", v)};
    return static_cast<std::uint16_t>(v);
}

std::variant<double, ReadFailure> read_f64(std::string_view text) {
    auto r = read_float(text);
    // "invalid float literal" would not say what to write instead.
    if (!r) return ReadFailure{"write a number, such as 30 or 2.5"};
    return *r;
}

namespace {

std::string value_placeholder(const ArgSpec& a) { return "<" + a.value_name + ">"; }

// "--max-rate <MAX_RATE>", "-q" style names as usage errors show them.
std::string arg_label(const ArgSpec& a) {
    // Angle brackets are used here even for an optional positional; option_display is the one that
    // marks optional ones with square brackets.
    if (a.positional()) return "<" + a.value_name + ">" + (a.repeatable ? "..." : "");
    std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
    if (!a.flag()) s.append(" ").append(value_placeholder(a));
    return s;
}

std::string option_display(const ArgSpec& a) {
    if (a.positional()) {
        bool req = a.required;
        std::string s = (req ? "<" : "[") + a.value_name + (req ? ">" : "]");
        if (a.repeatable) s += "...";
        return s;
    }
    // The four spaces are as wide as "-q, ", so long names line up whether or not an option has a
    // short one. render_option_name relies on exactly this width when it strips them.
    std::string s = a.short_name ? std::string("-") + a.short_name + ", " : "    ";
    s += "--" + a.long_name;
    if (!a.flag()) s.append(" ").append(value_placeholder(a));
    return s;
}

// Each part starts with its own space so it can follow the help text directly; entry_for drops the
// first space when there is no help text to follow.
std::string help_suffix(const ArgSpec& a, bool long_help) {
    std::string s;
    if (!a.visible_aliases.empty()) {
        std::string names;
        for (const auto& n : a.visible_aliases) names += (names.empty() ? "--" : ", --") + n;
        s += " [aliases: " + names + "]";
    }
    if (a.default_text) s += " [default: " + *a.default_text + "]";
    // The long help leaves the values out here because render_section lists them one per line,
    // each with its own help.
    if (!a.choices.empty() && !long_help) {
        std::string names;
        for (const auto& c : a.choices) names += (names.empty() ? "" : ", ") + c.first;
        s += " [possible values: " + names + "]";
    }
    return s;
}

struct Entry {
    std::string display;
    std::string help;
    std::vector<std::pair<std::string, std::string>> choices;
};

// Writes nothing for an empty list, so callers can pass every section without checking. The blank
// line comes before the heading, which is why the last entry below adds none after itself.
void render_section(std::string& out, std::string_view heading, const std::vector<Entry>& entries, bool long_help) {
    if (entries.empty()) return;
    out += "\n";
    out += heading;
    out += ":\n";
    std::size_t width = 0;
    for (const auto& e : entries) width = std::max(width, e.display.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (!long_help) {
            std::string line = "  " + e.display;
            // Pads to the widest name plus a gap of two: with a width of 10, a 6-character name
            // gets 6 spaces. The subtraction cannot go below zero because the width is the maximum
            // over these same entries. An entry without help gets no trailing spaces.
            if (!e.help.empty()) line += std::string(width - e.display.size() + 2, ' ') + e.help;
            out += line + "\n";
            continue;
        }
        out += "  " + e.display + "\n";
        if (!e.help.empty()) out += "          " + e.help + "\n";
        if (!e.choices.empty()) {
            std::size_t w = 0;
            for (const auto& c : e.choices) w = std::max(w, c.first.size());
            out += "\n          Possible values:\n";
            for (const auto& c : e.choices)
                out += "          - " + c.first + ":" + std::string(w - c.first.size() + 1, ' ') + c.second + "\n";
        }
        if (i + 1 < entries.size()) out += "\n";
    }
}

Entry entry_for(const ArgSpec& a, bool long_help) {
    std::string help = a.help;
    std::string suffix = help_suffix(a, long_help);
    if (!suffix.empty()) help = help.empty() ? suffix.substr(1) : help + suffix;
    // Choices are passed on only for the long help; in the short one they are already inside the
    // suffix text.
    return {option_display(a), help, long_help ? a.choices : decltype(a.choices){}};
}

}  // namespace

std::string render_option_name(const ArgSpec& a) {
    std::string s = option_display(a);
    return s.starts_with("    ") ? s.substr(4) : s;
}

// Uses the long form, so the possible values are not part of this text; a caller that wants them
// must read `choices` from the spec itself.
std::string render_option_help(const ArgSpec& a) { return entry_for(a, true).help; }

// A null `cmd` stands for the root. Named options are folded into [OPTIONS], while positionals are
// listed in table order, which is also the order in which SubParser::positional fills them.
std::string render_usage_line(const RootSpec& root, const CommandSpec* cmd) {
    if (!cmd) return "Usage: " + root.name + " [OPTIONS] <COMMAND>";
    std::string s = "Usage: " + root.name + " " + cmd->name + " [OPTIONS]";
    for (const auto& a : cmd->args)
        if (a.positional()) s.append(" ").append(option_display(a));
    return s;
}

std::string render_help(const RootSpec& root, const CommandSpec* cmd, bool long_help) {
    std::string out;
    const std::string& about = cmd ? cmd->about : root.about;
    const std::string& long_about = cmd ? cmd->long_about : root.long_about;
    out += (long_help && !long_about.empty() ? long_about : about) + "\n\n";
    out += render_usage_line(root, cmd) + "\n";

    std::vector<Entry> positionals, options;
    if (cmd) {
        // Splits the table into two sections while keeping its order within each, so reordering a
        // command's args reorders its help.
        for (const auto& a : cmd->args) (a.positional() ? positionals : options).push_back(entry_for(a, long_help));
    } else {
        std::vector<Entry> commands;
        for (const auto& c : root.commands)
            if (!c.hidden) commands.push_back({c.name, c.about, {}});
        commands.push_back({"help", "Print this message or the help of the given subcommand(s)", {}});
        // The subcommand list stays one line per command in both helps.
        render_section(out, "Commands", commands, false);
    }
    // The global option and the help and version entries are added by hand since they are not in
    // any command's args. Version is shown for the root alone, as SubParser does not handle it.
    options.push_back(entry_for(root.global, long_help));
    options.push_back({"-h, --help", long_help ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')", {}});
    if (!cmd) options.push_back({"-V, --version", "Print version", {}});
    render_section(out, "Arguments", positionals, long_help);
    render_section(out, "Options", options, long_help);
    return out;
}

std::string render_usage_error(const RootSpec& root, const CommandSpec* cmd, std::string_view message) {
    return fmt::format("{}\n\n{}\n\nFor more information, try '--help'.\n", message,
                       render_usage_line(root, cmd));
}

namespace {

// Decides whether a word may serve as the value of the option before it. "-5" and "-.5" may, and
// so may a lone "-"; "-q", "--json" and "--" may not.
bool looks_like_option(std::string_view word) {
    if (word.size() < 2 || word[0] != '-') return false;
    return !((word[1] >= '0' && word[1] <= '9') || word[1] == '.');
}

// What ostrand does instead of an option scp and rsync users type by habit (`option` as typed,
// "-r" or "--recursive"); nothing for any other. The -v line names only what `cmd` has.
std::optional<std::string> habit_hint(std::string_view option, const CommandSpec& cmd) {
    auto is = [&](char short_name, std::string_view long_name) {
        return option == fmt::format("-{}", short_name) || option == fmt::format("--{}", long_name);
    };
    // Looks at the command's own table, so the text for -v does not advertise an option that this
    // command would reject.
    auto has = [&](std::string_view long_name) {
        return std::ranges::any_of(cmd.args, [&](const ArgSpec& a) { return a.long_name == long_name; });
    };
    if (is('r', "recursive")) return fmt::format("ostrand copies a folder whole without {}: name the folder", option);
    if (is('p', "perms")) return fmt::format("ostrand keeps file modes without {}; no option keeps modification times", option);
    if (is('a', "archive"))
        return fmt::format("ostrand copies folders whole and keeps file modes without {}; no option keeps modification "
                           "times",
                           option);
    if (is('v', "verbose")) {
        std::string text = fmt::format("ostrand has no {}", option);
        if (has("quiet")) text += ": a copy shows its progress and ends with a summary line (--quiet for less)";
        if (has("json")) text += "; --json FILE writes the run's full report";
        return text;
    }
    return std::nullopt;
}

// Edits (an insertion, a deletion, a change, or two neighbours swapped) that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] holds the cost of turning the first i characters of `a` into the first j of `b`. Row
    // and column 0 are the cost of deleting or inserting everything, and the answer is in the last
    // cell.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t change = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, change});
            // Two neighbours swapped count as one edit rather than two changes: "jsno" to "json"
            // costs 1. The guards on i and j keep the i - 2 and j - 2 lookups inside the table.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The long option of `names` nearest to a mistyped "--name": a slip of a key or two (one in a short
// name), the first named on a tie; nothing when none is that near.
std::optional<std::string> nearest_long_option(std::string_view option, const std::vector<std::string>& names) {
    if (!option.starts_with("--")) return std::nullopt;
    std::string_view name = option.substr(2);
    // Drops an attached value, so "--jsno=out" is compared as "jsno"; counting the value's letters
    // would push it past the limit.
    name = name.substr(0, name.find('='));
    const std::size_t limit = name.size() <= 4 ? 1 : 2;
    std::optional<std::string> best;
    // Starting one above the limit makes the single strict comparison below do two jobs: it turns
    // away candidates beyond the limit and keeps the earlier name on a tie. For "jsno", four
    // letters, the limit is 1 and only a distance of 0 or 1 gets in.
    std::size_t best_distance = limit + 1;
    for (const auto& candidate : names) {
        std::size_t d = edit_distance(name, candidate);
        if (d < best_distance) {
            best_distance = d;
            best = "--" + candidate;
        }
    }
    return best;
}

// The long names a subcommand takes (`cmd`), or the root's (none).
std::vector<std::string> long_names(const RootSpec& root, const CommandSpec* cmd) {
    std::vector<std::string> names;
    if (cmd) {
        for (const auto& a : cmd->args) {
            if (a.positional()) continue;
            names.push_back(a.long_name);
            names.insert(names.end(), a.visible_aliases.begin(), a.visible_aliases.end());
        }
    }
    // These names are recognised by the parser outside the command's args, so they must be added
    // here to be suggested.
    names.push_back(root.global.long_name);
    names.emplace_back("help");
    if (!cmd) names.emplace_back("version");
    return names;
}

// "unexpected argument '-r' found", with the habit's hint, or the option meant, on a line of its own.
std::string unexpected_option(std::string_view option, const RootSpec& root, const CommandSpec* cmd) {
    std::string text = fmt::format("unexpected argument '{}' found", option);
    std::optional<std::string> hint;
    // Habit hints need a command to check against, so before the subcommand only the nearest-name
    // tip applies. A hint takes precedence over that tip, and since lookup has already failed, a
    // command that defines the option itself never gets here.
    if (cmd) hint = habit_hint(option, *cmd);
    if (hint) text += fmt::format("\n\n  tip: {}", *hint);
    else if (auto near = nearest_long_option(option, long_names(root, cmd)))
        text += fmt::format("\n\n  tip: did you mean {}?", *near);
    return text;
}

// Reduces the readers' differing result types to a reason or nothing, so check_value can treat
// them alike; the value read is dropped and Matches keeps the text.
template <class T>
std::optional<std::string> failure_of(const std::variant<T, ReadFailure>& r) {
    if (auto* f = std::get_if<ReadFailure>(&r)) return f->reason;
    return std::nullopt;
}

// Parses the words after one subcommand name into the caller's Matches. It holds references to the
// spec, the command and the matches, so all three must outlive it, and its position and order
// state serves a single run.
class SubParser {
public:
    SubParser(const RootSpec& root, const CommandSpec& cmd, Matches& m) : root_(root), cmd_(cmd), m_(m) {}

    // Starts at `i`, the word after the subcommand, and goes left to right. `take` receives `i` by
    // reference because an option may consume the next word as its value. A "-5" standing where no
    // value is expected is read as a short option; after "--" it is a positional.
    std::optional<ParseExit> run(const std::vector<std::string>& args, std::size_t i) {
        bool only_positional = false;
        while (i < args.size()) {
            const std::string& tok = args[i++];
            if (!only_positional && tok == "--") {
                // Only the first "--" is swallowed; a later one falls through to the positionals
                // as an ordinary word.
                only_positional = true;
            } else if (!only_positional && tok.starts_with("--")) {
                std::string name = tok.substr(2);
                std::optional<std::string> attached;
                // Splits at the first '=', so "--name=a=b" gives the value "a=b". "--name="
                // attaches an empty value, which differs from none: the next word is then not
                // consumed.
                if (auto eq = name.find('='); eq != std::string::npos) {
                    attached = name.substr(eq + 1);
                    name.resize(eq);
                }
                if (name == "help") return ParseExit{code_of(Exit::Ok), render_help(root_, &cmd_, true), "", ""};
                const ArgSpec* a = find_long(name);
                if (!a) return usage(unexpected_option(tok, root_, &cmd_));
                if (auto e = take(*a, attached, args, i)) return e;
            } else if (!only_positional && tok.size() > 1 && tok[0] == '-') {
                // Walks a bundle of short options. Flags are recorded one by one, and the first
                // option that takes a value claims the rest of the word: if q is a flag and j
                // takes a value, "-qjout" and "-qj=out" both give j the value "out". If j ends the
                // word, the value comes from the next one.
                for (std::size_t k = 1; k < tok.size(); ++k) {
                    char c = tok[k];
                    if (c == 'h') return ParseExit{code_of(Exit::Ok), render_help(root_, &cmd_, false), "", ""};
                    const ArgSpec* a = find_short(c);
                    if (!a) return usage(unexpected_option(fmt::format("-{}", c), root_, &cmd_));
                    if (a->flag()) {
                        if (auto e = take(*a, std::nullopt, args, i)) return e;
                        continue;
                    }
                    std::optional<std::string> attached;
                    if (k + 1 < tok.size()) attached = tok.substr(tok[k + 1] == '=' ? k + 2 : k + 1);
                    if (auto e = take(*a, attached, args, i)) return e;
                    break;
                }
            } else {
                if (auto e = positional(tok)) return e;
            }
        }
        return finish();
    }

private:
    ParseExit usage(std::string_view message) const {
        return ParseExit{code_of(Exit::Usage), "", "", render_usage_error(root_, &cmd_, message)};
    }

    // Returns the address of the spec itself, not a copy, because record recognises the global
    // option by comparing pointers. The global name is tried first and so wins over an equal name
    // in the command.
    const ArgSpec* find_long(std::string_view name) const {
        if (name == root_.global.long_name) return &root_.global;
        for (const auto& a : cmd_.args) {
            if (a.positional()) continue;
            if (a.long_name == name) return &a;
            for (const auto& al : a.visible_aliases)
                if (al == name) return &a;
        }
        return nullptr;
    }

    const ArgSpec* find_short(char c) const {
        for (const auto& a : cmd_.args)
            if (!a.positional() && a.short_name == c) return &a;
        return nullptr;
    }

    // Returns nothing when the value is acceptable. Kinds without a reader here, such as Text and
    // Path, pass as typed, even when empty; choices must match exactly, case included.
    std::optional<ParseExit> check_value(const ArgSpec& a, const std::string& v) const {
        std::optional<std::string> reason;
        switch (a.kind) {
            case ValueKind::U64:
                reason = failure_of(read_unsigned(v, UINT64_MAX));
                break;
            case ValueKind::U32:
                reason = failure_of(read_unsigned(v, UINT32_MAX));
                break;
            case ValueKind::Port:
                reason = failure_of(read_port(v));
                break;
            case ValueKind::F64:
                reason = failure_of(read_f64(v));
                break;
            case ValueKind::Choice: {
                bool ok = std::any_of(a.choices.begin(), a.choices.end(), [&](const auto& c) { return c.first == v; });
                if (!ok) {
                    std::string names;
                    for (const auto& c : a.choices) names += (names.empty() ? "" : ", ") + c.first;
                    return usage(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", v, arg_label(a), names));
                }
                break;
            }
            default: break;
        }
        if (reason) return usage(fmt::format("invalid value '{}' for '{}': {}", v, arg_label(a), *reason));
        return std::nullopt;
    }

    std::optional<ParseExit> record(const ArgSpec& a, std::string v) {
        if (auto e = check_value(a, v)) return e;
        // Global values are kept apart from the command's ids and may repeat, so they skip the
        // check for multiple use and the order list.
        if (&a == &root_.global) {
            m_.global_values.push_back(std::move(v));
            return std::nullopt;
        }
        auto& slot = m_.values[a.id];
        // The lookup above creates an empty slot on first use, so a non-empty one means an earlier
        // occurrence. This covers flags as well: a flag given twice is an error unless it is
        // repeatable.
        if (!slot.empty() && !a.repeatable)
            return usage(fmt::format("the argument '{}' cannot be used multiple times", arg_label(a)));
        slot.push_back(std::move(v));
        order_.push_back(a.id);
        return std::nullopt;
    }

    std::optional<ParseExit> take(const ArgSpec& a, std::optional<std::string> attached,
                                  const std::vector<std::string>& args, std::size_t& i) {
        if (a.flag()) {
            if (attached)
                return usage(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached,
                                         arg_label(a)));
            return record(a, "true");
        }
        if (attached) return record(a, std::move(*attached));
        // A following word that looks like an option is not taken as a value; a negative number is.
        if (i >= args.size() || looks_like_option(args[i]))
            return usage(fmt::format("a value is required for '{}' but none was supplied", arg_label(a)));
        return record(a, args[i++]);
    }

    // Finds the first positional not yet filled by skipping `next_positional_` of them. A
    // repeatable one does not advance the count, so it takes the remaining words: with SRC single
    // and REST repeatable, "a b c" gives SRC a and REST b and c. A positional placed after a
    // repeatable one would therefore receive nothing.
    std::optional<ParseExit> positional(const std::string& word) {
        std::size_t seen = 0;
        for (const auto& a : cmd_.args) {
            if (!a.positional()) continue;
            if (seen++ < next_positional_) continue;
            if (!a.repeatable) ++next_positional_;
            auto& slot = m_.values[a.id];
            if (auto e = check_value(a, word)) return e;
            slot.push_back(word);
            order_.push_back(a.id);
            return std::nullopt;
        }
        return usage(fmt::format("unexpected argument '{}' found", word));
    }

    // Runs the checks between arguments after the last word, since an argument they depend on may
    // come later on the line. Conflicts are reported before missing arguments, and defaults must
    // stay last: filled in earlier, they would count as given and could raise conflicts or hide a
    // missing argument.
    std::optional<ParseExit> finish() {
        for (const auto& a : cmd_.args) {
            if (a.conflicts_with.empty() || !m_.given(a.id) || !m_.given(a.conflicts_with)) continue;
            // Cannot be null: the id was found among the given values, and those are stored under
            // ids from this same command. For the same reason the search in `order_` below finds a
            // match.
            const ArgSpec* other = cmd_.find(a.conflicts_with);
            // Name the one given first, as the user wrote them.
            auto first = std::find_if(order_.begin(), order_.end(),
                                      [&](const std::string& id) { return id == a.id || id == other->id; });
            const ArgSpec* x = *first == a.id ? &a : other;
            const ArgSpec* y = x == &a ? other : &a;
            return usage(fmt::format("the argument '{}' cannot be used with '{}'", arg_label(*x), arg_label(*y)));
        }
        std::vector<std::string> missing;
        for (const auto& a : cmd_.args) {
            bool need = a.required && !m_.given(a.id);
            // An argument with `required_unless` is needed only when both it and the named
            // alternative are absent.
            if (!a.required_unless.empty() && !m_.given(a.id) && !m_.given(a.required_unless)) need = true;
            if (need) missing.push_back(arg_label(a));
        }
        for (const auto& a : cmd_.args) {
            if (a.requires_id.empty() || !m_.given(a.id) || m_.given(a.requires_id)) continue;
            // The result is dereferenced unchecked, so `requires_id` in the table must name an
            // argument of the same command.
            std::string label = arg_label(*cmd_.find(a.requires_id));
            // Two arguments may require the same third one, or it may already be listed as
            // required itself; it is named once.
            if (std::find(missing.begin(), missing.end(), label) == missing.end()) missing.push_back(label);
        }
        if (!missing.empty()) {
            std::string msg = "the following required arguments were not provided:";
            for (const auto& l : missing) msg += "\n  " + l;
            return usage(msg);
        }
        for (const auto& a : cmd_.args) {
            // Kinds are recorded for every argument of the command, given or not. A default is
            // stored without passing check_value, so the table's text must suit its kind, and it
            // replaces nothing: given values of a repeatable option stand alone.
            m_.kinds[a.id] = a.kind;
            if (a.default_text && !m_.given(a.id)) m_.values[a.id].push_back(*a.default_text);
        }
        return std::nullopt;
    }

    const RootSpec& root_;
    const CommandSpec& cmd_;
    Matches& m_;
    std::size_t next_positional_ = 0;
    std::vector<std::string> order_;
};

}  // namespace

// Loops only over what may precede the subcommand. The first word naming a command hands all
// remaining words to SubParser, and its result is final.
ParseOutcome parse_args(const RootSpec& root, const std::vector<std::string>& args) {
    // No arguments at all gives the short help as error output with the usage code, unlike an
    // asked-for help, which goes to `out` with code Ok.
    if (args.empty()) return ParseExit{code_of(Exit::Usage), "", render_help(root, nullptr, false), ""};
    auto root_usage = [&](std::string_view msg) { return ParseExit{code_of(Exit::Usage), "", "", render_usage_error(root, nullptr, msg)}; };
    Matches m;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& tok = args[i++];
        const std::string global = "--" + root.global.long_name;
        // Requires an exact name or a following '=', so a longer option that merely begins with
        // the global's name is not mistaken for it.
        if (tok == global || tok.starts_with(global + "=")) {
            if (tok.size() > global.size()) {
                m.global_values.push_back(tok.substr(global.size() + 1));
            } else if (i >= args.size() || looks_like_option(args[i])) {
                return root_usage(fmt::format("a value is required for '{} {}' but none was supplied", global,
                                              value_placeholder(root.global)));
            } else {
                m.global_values.push_back(args[i++]);
            }
            continue;
        }
        if (tok == "-h") return ParseExit{code_of(Exit::Ok), render_help(root, nullptr, false), "", ""};
        if (tok == "--help") return ParseExit{code_of(Exit::Ok), render_help(root, nullptr, true), "", ""};
        if (tok == "-V" || tok == "--version") return ParseExit{code_of(Exit::Ok), root.name + " " + root.version + "\n", "", ""};
        if (tok.size() > 1 && tok[0] == '-') return root_usage(unexpected_option(tok, root, nullptr));

        // Tested before the command table, so a command named "help" could not be reached.
        if (tok == "help") {
            if (i == args.size()) return ParseExit{code_of(Exit::Ok), render_help(root, nullptr, true), "", ""};
            const std::string& name = args[i++];
            // The match also demands that no word follows, so "help NAME extra" falls through to
            // the error naming "extra". Hidden commands are found here, although the lists leave
            // them out.
            for (const auto& c : root.commands)
                if (c.name == name && i == args.size()) return ParseExit{code_of(Exit::Ok), render_help(root, &c, true), "", ""};
            if (i < args.size()) return root_usage(fmt::format("unexpected argument '{}' found", args[i]));
            return root_usage(fmt::format("unrecognized subcommand '{}'", name));
        }
        for (const auto& c : root.commands) {
            if (c.name != tok) continue;
            m.command = c.name;
            SubParser sub(root, c, m);
            if (auto e = sub.run(args, i)) return *e;
            return m;
        }
        return root_usage(fmt::format("unrecognized subcommand '{}'", tok));
    }
    // Reached when the line held nothing but global options and their values.
    std::string names;
    for (const auto& c : root.commands)
        if (!c.hidden) names += (names.empty() ? "" : ", ") + c.name;
    names += ", help";
    return root_usage(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", root.name,
                                  names));
}

}  // namespace ostrand::cli
