// Every test program keeps what the code under test remembers (routes, hellos seen, the version
// check's day) in a state folder of its own for its life. In the user's folder, what an earlier
// test or run left there steers a later one: a route remembered as UDP-blocked for a port that
// comes round again starts that copy on TCP. A test that wants a folder of its own still sets one.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

class OwnStateFolder {
public:
    OwnStateFolder() : owner_(::getpid()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ostrand-test-state-XXXXXX";
        // Without one the tests would run on the machine's folder, the fault this file is for.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "cannot make a state folder for the tests: %s: %s\n", pattern.c_str(),
                         std::strerror(errno));
            std::exit(1);
        }
        dir_ = pattern;
        ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    }
    ~OwnStateFolder() {
        // A forked child that exits normally runs this too; the folder is its parent's.
        if (dir_.empty() || ::getpid() != owner_) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    OwnStateFolder(const OwnStateFolder&) = delete;
    OwnStateFolder& operator=(const OwnStateFolder&) = delete;

private:
    pid_t owner_;
    std::string dir_;
};

const OwnStateFolder own_state_folder;

}  // namespace
