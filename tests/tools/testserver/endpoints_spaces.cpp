// The space API: GET /api/v1/home and GET /api/v1/spaces/{id}/files?path=, both with a key.

#include "routes.hpp"

namespace testserver {

// Both handlers test the authorization header before anything else, so a request without an
// accepted key gets 401 and does not learn whether a space or folder exists. The store is read
// anew on each request.
void add_space_endpoints(httplib::Server& server, Store& store) {
    route(server, store, "GET", "/api/v1/home", [&store](const httplib::Request& req, const Fault*) {
        if (!store.key_accepted(req.get_header_value("authorization")))
            return error_answer(401, "unauthorized", "that API key is not known here");
        return json_answer(200, {{"spaces", store.get("spaces")}});
    });
    route(server, store, "GET", R"(/api/v1/spaces/([^/]+)/files)", [&store](const httplib::Request& req, const Fault*) {
        if (!store.key_accepted(req.get_header_value("authorization")))
            return error_answer(401, "unauthorized", "that API key is not known here");
        std::string id = req.matches[1];
        auto path = query_param(req, "path");
        json listings = store.get("listings");
        // The order of the tests matters: path must hold a value before it is dereferenced, and
        // the id must be present before its folders are looked up.
        if (!path || !listings.contains(id) || !listings[id].contains(*path))
            return error_answer(404, "not_found", "no such folder");
        return json_answer(200, {{"items", listings[id][*path]}});
    });
}

}  // namespace testserver
