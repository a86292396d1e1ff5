#include "platform/errno_name.hpp"

#include <array>
#include <cerrno>
#include <utility>

namespace ostrand {

namespace {

#define OST_ERRNO(e) std::pair<int, std::string_view>{e, #e}

// The causes a copy meets: files, folders, disks, processes and sockets.
constexpr std::array kNames{
    OST_ERRNO(EPERM),        OST_ERRNO(ENOENT),       OST_ERRNO(EINTR),        OST_ERRNO(EIO),
    OST_ERRNO(ENXIO),        OST_ERRNO(E2BIG),        OST_ERRNO(EBADF),        OST_ERRNO(EAGAIN),
    OST_ERRNO(ENOMEM),       OST_ERRNO(EACCES),       OST_ERRNO(EFAULT),       OST_ERRNO(EBUSY),
    OST_ERRNO(EEXIST),       OST_ERRNO(EXDEV),        OST_ERRNO(ENODEV),       OST_ERRNO(ENOTDIR),
    OST_ERRNO(EISDIR),       OST_ERRNO(EINVAL),       OST_ERRNO(ENFILE),       OST_ERRNO(EMFILE),
    OST_ERRNO(ETXTBSY),      OST_ERRNO(EFBIG),        OST_ERRNO(ENOSPC),       OST_ERRNO(ESPIPE),
    OST_ERRNO(EROFS),        OST_ERRNO(EMLINK),       OST_ERRNO(EPIPE),        OST_ERRNO(ERANGE),
    OST_ERRNO(ENAMETOOLONG), OST_ERRNO(ENOSYS),       OST_ERRNO(ENOTEMPTY),    OST_ERRNO(ELOOP),
    OST_ERRNO(EOVERFLOW),    OST_ERRNO(ENOTSUP),      OST_ERRNO(EADDRINUSE),   OST_ERRNO(EADDRNOTAVAIL),
    OST_ERRNO(ENETDOWN),     OST_ERRNO(ENETUNREACH),  OST_ERRNO(ECONNABORTED), OST_ERRNO(ECONNRESET),
    OST_ERRNO(ENOBUFS),      OST_ERRNO(ETIMEDOUT),    OST_ERRNO(ECONNREFUSED), OST_ERRNO(EHOSTUNREACH),
    OST_ERRNO(ESTALE),       OST_ERRNO(EDQUOT),       OST_ERRNO(ECANCELED),    OST_ERRNO(EMSGSIZE),
};

#undef OST_ERRNO

}  // namespace

std::string_view errno_name(int err) {
    for (const auto& [e, name] : kNames)
        if (e == err) return name;
    return {};
}

int errno_from_name(std::string_view name) {
    for (const auto& [e, n] : kNames)
        if (n == name) return e;
    return 0;
}

}  // namespace ostrand
