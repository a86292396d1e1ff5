#pragma once
// A `doctor` run for end-to-end tests: started in a folder of the test's choosing, its standard
// output in a file (or /dev/full) and its standard error in a file or on a pseudo-terminal, so the
// test can watch its progress and stop it with a signal.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/child_process.hpp"

namespace doctor_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ostrand::testing::count_of;

// A folder of the test's own, removed with everything in it.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "ostrand-doctor-e2e-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

enum class Err { File, Pty };

class DoctorRun : public ostrand::testing::ChildProcess {
public:
    // `args` after the program; run in `cwd`, files kept in `scratch`.
    DoctorRun(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& scratch,
              Err err = Err::File, bool full_output = false)
        : ChildProcess(argv(args), {.env = {{"OSTRAND_SSH_ASKPASS", std::nullopt}},
                                    .in = ostrand::testing::Input::Null,
                                    .out = full_output ? ostrand::testing::Output::Full : ostrand::testing::Output::File,
                                    .err = err == Err::Pty ? ostrand::testing::Output::Pty : ostrand::testing::Output::File,
                                    .out_file = scratch / "doctor.out",
                                    .err_file = scratch / "doctor.err",
                                    .cwd = cwd,
                                    .end_signal = SIGKILL}) {}

private:
    static std::vector<std::string> argv(const std::vector<std::string>& args) {
        std::vector<std::string> v{OSTRAND_BIN};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
};

}  // namespace doctor_e2e
