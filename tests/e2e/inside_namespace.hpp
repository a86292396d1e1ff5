#pragma once
// Moves the calling thread, and so every child it starts from now on, into a network namespace made
// with `ip netns add` until the end of the scope.

#include <string>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace e2e {

class InsideNamespace {
public:
    explicit InsideNamespace(const std::string& name) {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~InsideNamespace() {
        if (ok_) (void)::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
    }
    InsideNamespace(const InsideNamespace&) = delete;
    InsideNamespace& operator=(const InsideNamespace&) = delete;
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = false;
};

}  // namespace e2e
