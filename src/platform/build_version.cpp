#include "platform/build_version.hpp"

#include <mutex>

#include <sys/utsname.h>

#include "platform/commit.hpp"  // generated at build time
#include "platform/text.hpp"

namespace ostrand {

namespace {

std::mutex client_name_mutex;
std::optional<std::string> client_name_value;

}  // namespace

const BuildVersion& build_version() {
    static const BuildVersion v{"2.16.0", "", OSTRAND_COMMIT};
    return v;
}

const std::string& this_version() {
    static const std::string v = build_version().release + build_version().suffix;
    return v;
}

std::string version_with_commit(const BuildVersion& v) {
    return v.release + v.suffix + " (" + v.commit + ")";
}

const std::string& user_agent() {
    static const std::string text = [] {
        struct utsname u {};
        std::string machine = lower_ascii(::uname(&u) == 0 ? std::string_view(u.machine) : std::string_view("unknown"));
        return "ostrand-cli/" + this_version() + " (linux; " + machine + ")";
    }();
    return text;
}

void set_client_name(std::string name) {
    std::lock_guard lock(client_name_mutex);
    if (!client_name_value) client_name_value = std::move(name);
}

std::optional<std::string> client_name() {
    std::lock_guard lock(client_name_mutex);
    return client_name_value;
}

}  // namespace ostrand
