// GET /api/v1/version and GET /api/v1/server/state: what the server runs and offers.

#include "routes.hpp"

namespace testserver {

void add_version_endpoints(httplib::Server& server, Store& store) {
    route(server, store, "GET", "/api/v1/version",
          [&store](const httplib::Request&, const Fault*) { return json_answer(200, store.get("version")); });
    route(server, store, "GET", "/api/v1/server/state", [&store](const httplib::Request&, const Fault*) {
        return json_answer(200, {{"features", store.get("features")}});
    });
}

}  // namespace testserver
