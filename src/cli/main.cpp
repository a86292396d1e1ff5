#include <csignal>

#include "cli/app.hpp"
#include "platform/fault.hpp"
#include "platform/thread.hpp"

int main(int argc, char** argv) {
    ostrand::install_fault_handlers();
    // A closed pipe shows up as EPIPE on the write that hit it, not as a killed process.
    std::signal(SIGPIPE, SIG_IGN);
    ostrand::set_thread_name("main");
    return ostrand::cli::program_main(argc, argv);
}
