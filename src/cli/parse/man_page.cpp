/*
 * Builds the manual page of the program as one string of roff source, taking commands and options
 * from the same RootSpec that describes the command line. render_man_page appends the sections in
 * page order to a single buffer, which the helpers extend by reference. Text from the spec and the
 * tables goes through roff_text on its way in, while literals that carry roff requests are
 * appended as they stand. The environment, file and exit status texts come from tables here, so
 * they need editing by hand when the behaviour they describe changes.
 */
#include "cli/parse/man_page.hpp"

#include <span>

#include <fmt/format.h>

#include "cli/parse/exit.hpp"

namespace ostrand::cli {

namespace {

// Text as roff shows it: a backslash is written as one, a line never starts as a request, and
// each "-" is a real hyphen-minus, so option names copied from the page work.
std::string roff_text(std::string_view text) {
    // One pass over the source, so the backslashes added here are not escaped again. Run a text
    // through only once: "-" becomes "\-", and a second pass would turn that into "\e\-", which
    // prints a backslash.
    std::string out;
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        // Judged by the source character, not by what was appended. In "a.b\n.c" only the second
        // dot gets the "\&", since the first is not at a line start.
        line_start = c == '\n';
    }
    return out;
}

struct PageEntry {
    std::string_view name, text;
};

// .TP takes the next line as the tag and indents what follows under it. The tag must therefore
// stay on one line, or its rest would become body text.
void tag_line(std::string& out, std::string_view tag, std::string_view text) {
    out += ".TP\n.B " + roff_text(tag) + "\n" + roff_text(text) + "\n";
}

void argument_entry(std::string& out, const ArgSpec& a) {
    tag_line(out, render_option_name(a), render_option_help(a));
    // Each choice opens and closes its own .RS/.RE level, so the bullets sit under the option's
    // text and the next .TP starts again at the outer margin.
    for (const auto& [value, help] : a.choices) out += ".RS\n.IP \\(bu 2\n" + roff_text(value + ": " + help) + "\n.RE\n";
}

void command_section(std::string& out, const RootSpec& root, const CommandSpec& c) {
    out += ".SS " + roff_text(c.name) + "\n";
    // Cuts the first seven characters without checking them, so this relies on render_usage_line
    // starting with "Usage: ". A changed prefix there has to be changed here and in the synopsis
    // too.
    out += ".B " + roff_text(render_usage_line(root, &c).substr(std::string_view("Usage: ").size())) + "\n.PP\n";
    out += roff_text(c.long_about.empty() ? c.about : c.long_about) + "\n";
    for (const auto& a : c.args) argument_entry(out, a);
}

// The description is the long help's text before its examples, which get a section of their own.
void description_and_examples(std::string& out, const RootSpec& root) {
    // The blank line before the heading is part of the match, so "Examples:" inside a paragraph
    // does not split the text.
    constexpr std::string_view kExamples = "\n\nExamples:";
    const std::string_view about = root.long_about;
    const std::size_t at = about.find(kExamples);
    // Without examples, at is npos and substr(0, npos) gives the whole text.
    out += ".SH DESCRIPTION\n" + roff_text(about.substr(0, at)) + "\n";
    // Already roff, not passed through roff_text, so hyphens in option names are escaped by hand.
    out += ".PP\nA copy over SSH starts ostrand on the far host with the system's ssh, so the far host needs the same "
           "version of ostrand on the PATH of the login (or named with \\-\\-remote\\-path), and its firewall must let "
           "in the port given with \\-\\-port (47700 unless told), on UDP and, for the TCP fallback, on TCP.\n";
    if (at == std::string_view::npos) return;
    // .nf stops roff from filling lines, so each example command keeps its own line until .fi.
    out += ".SH EXAMPLES\n.nf\n";
    std::string_view rest = about.substr(at + kExamples.size());
    // For "\n  a b" the first round sees an empty line and writes nothing, and the second writes
    // "a b". Indentation and blank lines are dropped.
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        while (line.starts_with(' ')) line.remove_prefix(1);
        if (!line.empty()) out += roff_text(line) + "\n";
        // The npos test is needed: npos + 1 wraps to 0, so the last line would be taken again
        // without end.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    out += ".fi\n";
}

// Holds the enumerator, not its number, so the printed code follows the Exit table.
struct ExitEntry {
    Exit code;
    std::string_view text;
};

// Every code of the Exit table, in its order.
constexpr ExitEntry kExitStatus[] = {
    {Exit::Ok, "Done; also for --help and --version."},
    {Exit::Failed, "The command failed; its last line says why."},
    {Exit::Usage, "The command line was not understood."},
    {Exit::Mismatch, "The two sides run versions of ostrand that do not work together."},
    {Exit::Interrupted, "A stop signal (Ctrl-C: SIGINT, or SIGTERM, SIGHUP, SIGQUIT) ended it; the same copy run "
                        "again resumes."},
};

// Plain text, printed in this order; page_entries does the escaping, so no roff escapes belong in
// here.
constexpr PageEntry kEnvironment[] = {
    {"OSTRAND_SERVER", "The Ostrand Server for spaces, ls, and get and send of a space path, when --server is not "
                       "given."},
    {"OSTRAND_TOKEN", "The API key for that server, when --token is not given. Safer than --token: other users can "
                      "read a command line, not another process's environment."},
    {"OSTRAND_CA_FILE", "Certificates to trust on HTTPS connections besides the system's, as --ca-file takes them; "
                        "several files are split at ':'."},
    {"SSL_CERT_FILE, SSL_CERT_DIR", "Where the system's trusted certificates are read from, in place of the usual "
                                    "places."},
    {"OSTRAND_IF_EXISTS", "What a copy with a Ostrand Server does with a file that is already there (ask, replace or "
                          "compare), when --if-exists is not given."},
    {"https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY", "The proxy HTTPS connections to a Ostrand Server go through, "
                                                       "the first one set in this order; no_proxy and NO_PROXY name "
                                                       "hosts reached without it."},
    {"OSTRAND_DEBUG", "Set to anything: each step is traced on standard error, each line led by the seconds since the "
                      "start."},
    {"XDG_STATE_HOME", "The state folder is $XDG_STATE_HOME/ostrand; without it, ~/.local/state/ostrand."},
    {"XDG_CONFIG_HOME", "Where the certificates added in Ostrand Desktop are read from (see FILES)."},
    {"COLUMNS", "The width of the progress line when the terminal does not tell its own."},
    {"OSTRAND_SSH_ASKPASS, OSTRAND_ASKPASS_ADDR, OSTRAND_ASKPASS_TOKEN",
     "Set by ostrand for the ssh it starts, which then runs ostrand as its password helper; not for users."},
};

constexpr PageEntry kFiles[] = {
    {"~/.local/state/ostrand/", "The state folder (or $XDG_STATE_HOME/ostrand): what a copy remembers between runs."},
    {"~/.local/state/ostrand/paths.json", "Each path's rate and lanes of its last copy, where the next copy starts "
                                          "from, and for an hour the transport (TCP streams) of a path where UDP went "
                                          "unanswered."},
    {"~/.ssh/ostrand-cm/", "The sockets of the ssh master connections a copy over SSH leaves behind, each ending by "
                           "itself once no copy has used it for 10 minutes; ssh -O exit -S SOCKET x ends one at "
                           "once."},
    {"~/.config/ostrand-desktop/trusted-certificates.pem", "Certificates added in Ostrand Desktop, trusted on HTTPS "
                                                           "connections too."},
    {".NAME.ostrand-part", "Beside a destination: the part of a copy that has not ended, which the next run of the same "
                           "copy resumes from."},
};

// The heading is appended unescaped, unlike the names and texts of the entries.
void page_entries(std::string& out, std::string_view heading, std::span<const PageEntry> list) {
    out += ".SH " + std::string(heading) + "\n";
    for (const auto& e : list) out += ".TP\n.B " + roff_text(e.name) + "\n" + roff_text(e.text) + "\n";
}

}  // namespace

std::string render_man_page(const RootSpec& root, std::string_view version) {
    std::string out = fmt::format(".TH OSTRAND 1 \"\" \"ostrand {}\" \"User Commands\"\n", roff_text(version));
    // The "name \- summary" form on one line is what whatis and apropos index.
    out += ".SH NAME\nostrand \\- " + roff_text(root.about) + "\n";
    out += ".SH SYNOPSIS\n";
    // Hidden commands are left out here and again under COMMANDS; both loops need the same test,
    // or a command would be listed in one place only. The .br keeps each usage on its own line.
    for (const auto& c : root.commands)
        if (!c.hidden)
            out += ".B " + roff_text(render_usage_line(root, &c).substr(std::string_view("Usage: ").size())) + "\n.br\n";
    description_and_examples(out, root);
    out += ".SH COMMANDS\n";
    for (const auto& c : root.commands)
        if (!c.hidden) command_section(out, root, c);
    out += ".SH OPTIONS OF EVERY COMMAND\n";
    argument_entry(out, root.global);
    // Help and version are spelled out here, not read from root, so a change to either flag must
    // be repeated in these lines.
    tag_line(out, "-h, --help", "Print help (a summary with -h).");
    tag_line(out, "-V, --version", "Print the version, and whether it is still supported.");
    out += ".SH EXIT STATUS\n";
    for (const auto& e : kExitStatus) out += fmt::format(".TP\n.B {}\n{}\n", code_of(e.code), roff_text(e.text));
    page_entries(out, "ENVIRONMENT", kEnvironment);
    page_entries(out, "FILES", kFiles);
    // .BR alternates bold and roman and joins its arguments without a space, giving a bold name
    // followed by a plain "(1)".
    out += ".SH SEE ALSO\n.BR ssh (1),\n.BR scp (1),\n.BR rsync (1)\n";
    return out;
}

}  // namespace ostrand::cli
