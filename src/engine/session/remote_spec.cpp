#include "engine/session/remote_spec.hpp"

#include <cerrno>

#include <netdb.h>
#include <sys/socket.h>

#include "engine/session/key_file.hpp"
#include "platform/decimal.hpp"
#include "platform/text.hpp"

namespace ostrand {

namespace {

constexpr std::string_view kScheme = "ostrand://";

// An optional "+", then digits only, 1 to 65535.
std::optional<std::uint16_t> read_port(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    const auto v = parse_decimal(t);
    if (!v || *v == 0 || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

// The resolver's cause for a failed lookup.
Error lookup_error(int rc, int saved_errno) {
    if (rc == EAI_SYSTEM && saved_errno != 0) return Error::os(saved_errno);
    // A resolver that could not ask now may answer later; any other answer stands.
    return Error::msg(::gai_strerror(rc)).retry(rc == EAI_AGAIN ? Retry::Again : Retry::Unmarked);
}

struct AddrInfoList {
    addrinfo* head = nullptr;
    ~AddrInfoList() {
        if (head) ::freeaddrinfo(head);
    }
};

// Every address the system gives for host and service, in its order.
Result<std::vector<SockAddr>> lookup(const std::string& host, const std::string& service) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
    AddrInfoList list;
    errno = 0;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list.head);
    if (rc != 0) return fail(lookup_error(rc, errno));
    std::vector<SockAddr> out;
    for (addrinfo* a = list.head; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        out.push_back(SockAddr::from_raw(a->ai_addr, a->ai_addrlen));
    }
    return out;
}

// The far path as written, "." when none was: a leading "~" or "~user" is the far side's to read.
std::string far_path(std::string_view path) { return path.empty() ? std::string(".") : std::string(path); }

}  // namespace

std::optional<SshTarget> split_remote_spec(std::string_view t) {
    if (!t.empty() && (t[0] == '-' || t[0] == '.' || t[0] == '/')) return std::nullopt;

    std::string_view prefix, path;
    std::optional<std::size_t> bracket_part;
    if (t.starts_with('[')) {
        bracket_part = 1;
    } else if (auto at = t.find("@["); at != std::string_view::npos) {
        bracket_part = at + 2;
    }
    if (bracket_part) {
        auto close = t.find(']', *bracket_part);
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 >= t.size() || t[close + 1] != ':') return std::nullopt;
        prefix = t.substr(0, close + 1);
        path = t.substr(close + 2);
    } else {
        auto colon = t.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        if (t.substr(0, colon).find('/') != std::string_view::npos) return std::nullopt;
        prefix = t.substr(0, colon);
        path = t.substr(colon + 1);
    }

    std::string_view user, host = prefix;
    if (auto at = host.rfind('@'); at != std::string_view::npos) {
        user = host.substr(0, at + 1);
        host.remove_prefix(at + 1);
    }
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    return SshTarget{std::string(user) + std::string(host), std::string(host), far_path(path)};
}

Error err_not_a_port(std::string_view text, std::string_view port) {
    return Error::msg(fmt::format("{}: '{}' is not a port", text, port));
}

Result<std::optional<DirectUrl>> parse_direct_url(std::string_view t) {
    if (t.size() < kScheme.size() || !equal_ascii_ignoring_case(t.substr(0, kScheme.size()), kScheme))
        return std::optional<DirectUrl>{};
    std::string_view rest = t.substr(kScheme.size());
    std::string_view authority = rest, path;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    }
    if (authority.find('@') != std::string_view::npos)
        return failf("{}: a listener has no user names. Write ostrand://HOST[:PORT]/PATH", t);

    std::string_view host;
    std::optional<std::string_view> port_text;
    if (authority.starts_with('[')) {
        auto close = authority.find(']', 1);
        if (close == std::string_view::npos)
            return failf("{}: an IPv6 address needs its closing ]", t);
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return failf("{}: write the port as [ADDRESS]:PORT", t);
            port_text = after.substr(1);
        }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        if (authority.find(':', colon + 1) != std::string_view::npos)
            return failf("{}: write an IPv6 address in brackets, as ostrand://[2001:db8::5]/PATH",
                         t);
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    } else {
        host = authority;
    }
    if (host.empty()) return failf("{}: no host. Write ostrand://HOST[:PORT]/PATH", t);

    DirectUrl url{std::string(host), kDefaultListenerPort, std::string(path)};
    if (port_text) {
        auto port = read_port(*port_text);
        if (!port) return fail(err_not_a_port(t, *port_text));
        url.port = *port;
    }
    return std::optional<DirectUrl>(std::move(url));
}

Result<SockAddr> resolve_host_addr(std::string_view host, std::uint16_t port) {
    auto found = lookup(std::string(host), std::to_string(port));
    if (!found) return fail(std::move(found).error().context(fmt::format("cannot resolve {}", host)));
    if (found->empty()) return failf("{} has no address", host);
    for (const SockAddr& a : *found)
        if (a.family() == AF_INET) return a;
    return found->front();
}

Result<RemoteSpec> listener_target(const DirectUrl& url, const std::filesystem::path& key_file,
                                   const NoticeSink& notices) {
    SockAddr addr = OST_TRY(resolve_host_addr(url.host, url.port));
    Key32 key = OST_TRY(read_key_file(key_file, notices));
    return RemoteSpec(ListenerRemote{addr, key, key_file});
}

Result<RemoteSpec> parse_listen_address(std::string_view text, const std::filesystem::path& key_file,
                                        const NoticeSink& notices) {
    auto bad = [&] { return fmt::format("bad address {}", text); };
    std::vector<SockAddr> found;
    if (auto literal = SockAddr::parse(text)) {
        found.push_back(*literal);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return fail(Error::msg("invalid socket address").context(bad()));
        std::string_view port_text = text.substr(colon + 1);
        const auto port = port_text.size() <= 5 ? parse_decimal(port_text) : std::nullopt;
        if (!port || *port > 65535) return fail(Error::msg("invalid port value").context(bad()));
        auto looked = lookup(std::string(text.substr(0, colon)), std::to_string(*port));
        if (!looked) return fail(std::move(looked).error().context(bad()));
        found = std::move(*looked);
    }
    if (found.empty()) return fail(bad());
    Key32 key = OST_TRY(read_key_file(key_file, notices));
    return RemoteSpec(ListenerRemote{found.front(), key, key_file});
}

}  // namespace ostrand
