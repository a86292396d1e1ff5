// The manual page against the help the program prints: every command of `ostrand --help` and
// every long option and alias of each command's `--help` is on the page, and each command's
// section holds its own options.

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "cli/parse/definition.hpp"
#include "cli/parse/man_page.hpp"

namespace ostrand::cli {
namespace {

// The page as a reader searches it: roff's escaped hyphens and backslashes as plain ones.
std::string plain(std::string page) {
    for (auto [from, to] : {std::pair{"\\-", "-"}, std::pair{"\\e", "\\"}, std::pair{"\\&", ""}}) {
        std::string out;
        for (std::size_t i = 0; i < page.size();) {
            if (page.compare(i, std::strlen(from), from) == 0) {
                out += to;
                i += std::strlen(from);
            } else {
                out += page[i++];
            }
        }
        page = std::move(out);
    }
    return page;
}

std::set<std::string> long_options(const std::string& help) {
    std::set<std::string> out;
    static const std::regex kLong("--[a-z][a-z0-9-]*[a-z0-9]");
    for (std::sregex_iterator it(help.begin(), help.end(), kLong), end; it != end; ++it) out.insert(it->str());
    return out;
}

// The section of one command: from its ".SS" line to the next section.
std::string section_of(const std::string& page, const std::string& command) {
    const std::size_t at = page.find("\n.SS " + command + "\n");
    if (at == std::string::npos) return {};
    const std::size_t end = page.find("\n.S", at + 1);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(ManPage, HoldsEveryCommandAndOptionTheHelpShows) {
    const RootSpec root = build_cli();
    const std::string page = plain(render_man_page(root, "9.9.9"));
    ASSERT_TRUE(page.starts_with(".TH OSTRAND 1 \"\" \"ostrand 9.9.9\"")) << page.substr(0, 80);

    const std::string top = render_help(root, nullptr, true);
    std::size_t shown = 0;
    for (const auto& c : root.commands) {
        if (c.hidden) continue;
        SCOPED_TRACE(c.name);
        ASSERT_NE(top.find("\n  " + c.name + " "), std::string::npos) << "the help lists it";
        ++shown;
        const std::string section = section_of(page, c.name);
        ASSERT_FALSE(section.empty()) << "the page has a section for it";
        EXPECT_NE(section.find(c.long_about.empty() ? c.about : c.long_about), std::string::npos);
        for (const std::string& o : long_options(render_help(root, &c, true))) {
            if (o == "--help" || o == "--ca-file") {
                EXPECT_NE(page.find(".B " + std::string(o == "--help" ? "-h, --help" : "--ca-file")), std::string::npos) << o;
                continue;
            }
            EXPECT_NE(page.find(o), std::string::npos) << o;
        }
        // Each of its options is tagged in its own section, with the words of the long help.
        for (const auto& a : c.args) {
            EXPECT_NE(section.find(".B " + render_option_name(a) + "\n" + render_option_help(a)), std::string::npos)
                << render_option_name(a);
        }
    }
    EXPECT_GT(shown, 5u);
    EXPECT_NE(page.find(".B -V, --version"), std::string::npos);
}

// The sections a user looks for besides the commands, each with what it must name.
TEST(ManPage, NamesExitCodesEnvironmentAndFiles) {
    const std::string page = plain(render_man_page(build_cli(), "9.9.9"));
    struct Case {
        std::string section;
        std::vector<std::string> names;
    } cases[] = {
        {"EXIT STATUS", {".B 0\n", ".B 1\n", ".B 2\n", ".B 3\n", ".B 130\n"}},
        {"ENVIRONMENT",
         {"OSTRAND_SERVER", "OSTRAND_TOKEN", "OSTRAND_CA_FILE", "OSTRAND_IF_EXISTS", "OSTRAND_DEBUG", "https_proxy",
          "HTTPS_PROXY", "all_proxy", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "XDG_STATE_HOME"}},
        {"FILES", {"paths.json", "~/.ssh/ostrand-cm/", "~/.local/state/ostrand/", ".ostrand-part"}},
        {"DESCRIPTION", {"--remote-path", "PATH", "UDP", "47700"}},
        {"EXAMPLES", {"ostrand cp big.iso user@host:/data/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        const std::size_t at = page.find("\n.SH " + c.section + "\n");
        ASSERT_NE(at, std::string::npos);
        const std::size_t end = page.find("\n.SH ", at + 1);
        const std::string body = page.substr(at, end - at);
        for (const auto& n : c.names) EXPECT_NE(body.find(n), std::string::npos) << n;
    }
    // No line of text starts as a roff request by accident.
    std::istringstream lines(render_man_page(build_cli(), "9.9.9"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && (line[0] == '.' || line[0] == '\''))
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(\.(TH|SH|SS|TP|B|BR|PP|br|nf|fi|RS|RE|IP) ?.*)"))) << line;
}

}  // namespace
}  // namespace ostrand::cli
