// The plain-HTTP control port of the test server: POST /state (load what the endpoints serve),
// POST /faults (script faults), POST /faults/clear, GET /log (the requests seen), POST /log/clear, POST /reset.

#include "routes.hpp"

namespace testserver {

void add_control_endpoints(httplib::Server& server, Store& store) {
    auto with_json = [](auto body) {
        return [body](const httplib::Request& req, httplib::Response& res) {
            try {
                body(json::parse(req.body.empty() ? "null" : req.body));
                res.set_content("{}", "application/json");
            } catch (const std::exception& e) {
                res.status = 400;
                res.set_content(e.what(), "text/plain");
            }
        };
    };
    server.Post("/state", with_json([&store](const json& j) { store.load(j); }));
    server.Post("/faults", with_json([&store](const json& j) { store.add_faults(j); }));
    server.Post("/faults/clear", with_json([&store](const json&) { store.clear_faults(); }));
    server.Post("/reset", with_json([&store](const json&) { store.reset(); }));
    server.Post("/log/clear", with_json([&store](const json&) { store.clear_log(); }));
    server.Get("/log", [&store](const httplib::Request&, httplib::Response& res) {
        res.set_content(store.log().dump(), "application/json");
    });
}

}  // namespace testserver
