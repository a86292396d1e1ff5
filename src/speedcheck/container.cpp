#include "speedcheck/container.hpp"

namespace ostrand::speedcheck {

bool detect_container(const Machine& machine) {
    if (path_exists(machine.system_path("/.dockerenv"))) return true;
    if (path_exists(machine.system_path("/run/.containerenv"))) return true;
    for (const char* file : {"/proc/1/cgroup", "/proc/self/cgroup"}) {
        auto text = read_text_file(machine.system_path(file));
        if (!text) continue;
        for (const char* marker : {"/docker/", "/containerd/", "/kubepods/", "/lxc/"})
            if (text->find(marker) != std::string::npos) return true;
    }
    return false;
}

}  // namespace ostrand::speedcheck
