// Writes the manual page to the file named by its one argument; the build runs it, so the
// installed page is made from the very table the program's --help reads.

#include <cstdio>
#include <fstream>

#include "cli/parse/definition.hpp"
#include "cli/parse/man_page.hpp"
#include "platform/build_version.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: ostrand_man_page FILE\n", stderr);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << ostrand::cli::render_man_page(ostrand::cli::build_cli(), ostrand::this_version());
    out.close();
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
