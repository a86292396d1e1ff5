#include "api/client_settings.hpp"

#include <chrono>

#include "api/api_client.hpp"

namespace ostrand {

HttpSettings link_client_settings(std::string user_agent, bool insecure) {
    HttpSettings s;
    s.user_agent = std::move(user_agent);
    s.connect_timeout = std::chrono::seconds(20);
    s.idle_timeout = std::chrono::seconds(120);
    return apply_tls_config(std::move(s), insecure);
}

HttpSettings space_client_settings(std::string user_agent, bool insecure) {
    HttpSettings s;
    s.user_agent = std::move(user_agent);
    s.timeout = std::chrono::seconds(30);
    return apply_tls_config(std::move(s), insecure);
}

}  // namespace ostrand
