#pragma once
// The proxy that https addresses go through, as the environment names it. The HTTPS client hands
// it to the HTTPS library itself, so that the proxy it checks a certificate for is the one the
// library connects to.

#include <optional>
#include <string>

namespace ostrand {

struct HttpsProxy {
    std::string url;    // as written, credentials and all: only ever handed to the HTTPS library
    // The rest is empty when `url` is no address (the HTTPS library then refuses it too).
    bool tls = false;   // an https:// proxy: the client speaks TLS to it before the tunnel
    std::string host;   // its host name or address, without brackets
    std::string label;  // the host (bracketed when an IPv6 address) and the port if written
};

// The first of https_proxy, HTTPS_PROXY, all_proxy and ALL_PROXY that is set and not empty, as the
// HTTPS library reads them; none when none is. A proxy without a scheme is a plain HTTP one.
std::optional<HttpsProxy> https_proxy_from_environment();

}  // namespace ostrand
