#include "api/ticket_clashes.hpp"

#include <chrono>

#include "api/reading_wait.hpp"
#include "platform/text.hpp"
#include "proto/json_words.hpp"

namespace ostrand {

namespace {

struct Replacing {
    std::uint64_t replacing = 0;
    static auto json_members() {
        using namespace json;
        return record<Replacing>("Replacing", field("replacing", &Replacing::replacing));
    }
};

struct FileAnswer {
    std::optional<RemoteFile> file;
    static auto json_members() {
        using namespace json;
        return record<FileAnswer>("Answer", field("file", &FileAnswer::file, std::nullopt));
    }
};

// The bodies of the calls below; every one gives its keys in byte order. "checksum" is sent only
// to turn the server's checksums off.
struct ClashAsk {
    std::optional<bool> checksum;
    std::vector<FileEntry> files;
    std::uint32_t lane = 0;
    static auto json_members() {
        using namespace json;
        return record<ClashAsk>("ClashAsk", field("checksum", &ClashAsk::checksum).omit_empty(),
                                field("files", &ClashAsk::files), field("lane", &ClashAsk::lane));
    }
};

struct ReplaceAsk {
    std::uint32_t lane = 0;
    std::vector<std::string> paths;
    static auto json_members() {
        using namespace json;
        return record<ReplaceAsk>("ReplaceAsk", field("lane", &ReplaceAsk::lane), field("paths", &ReplaceAsk::paths));
    }
};

struct FileAsk {
    std::uint64_t bytes = 0;
    std::optional<bool> checksum;
    std::uint32_t lane = 0;
    static auto json_members() {
        using namespace json;
        return record<FileAsk>("FileAsk", field("bytes", &FileAsk::bytes),
                               field("checksum", &FileAsk::checksum).omit_empty(), field("lane", &FileAsk::lane));
    }
};

std::optional<bool> checksums_off(bool checksums) { return checksums ? std::nullopt : std::optional<bool>(false); }

}  // namespace

Result<std::vector<Clash>> check_ticket_clashes(const ApiClient& api, const Ticket& t,
                                                const std::vector<FileEntry>& files, bool checksums) {
    HttpRequest r = ticket_post(api, t, "/api/v1/transfers/ticket/clashes",
                                json::to_json(ClashAsk{checksums_off(checksums), files, first_lane(t)}));
    r.timeout = kTicketCallTimeout;
    Found found = OST_TRY(send_api_call<Found>(api, r));
    return std::move(found.clashes);
}

Result<void> request_replace(const ApiClient& api, const Ticket& t, const std::vector<std::string>& paths) {
    HttpRequest r = ticket_post(api, t, "/api/v1/transfers/ticket/replace", json::to_json(ReplaceAsk{first_lane(t), paths}));
    OST_TRY(send_api_call<Replacing>(api, r));
    return {};
}

Result<std::optional<RemoteFile>> fetch_remote_file(const ApiClient& api, const Ticket& t, std::uint64_t size,
                                                    bool checksums) {
    HttpRequest r = ticket_post(api, t, "/api/v1/transfers/ticket/file",
                                json::to_json(FileAsk{size, checksums_off(checksums), first_lane(t)}));
    r.timeout = kTicketCallTimeout;
    HttpResponse answer = OST_TRY(send_api_request(api, r));
    json::Any value = OST_TRY(read_api_answer(api, std::move(answer)));
    auto unreadable = [&](Error e) {
        return std::unexpected(std::move(e).context(api.host_label + " answered in a way this version does not understand"));
    };
    // The array form must hold its one element.
    if (trim_unicode(value.raw).starts_with('[')) {
        auto items = json::from_json<std::vector<json::Any>>(value.raw);
        if (items && items->empty()) return unreadable(Error::msg("it is an empty list"));
    }
    auto parsed = json::from_answer<FileAnswer>(value.raw);
    if (!parsed) return unreadable(std::move(parsed).error());
    return std::move(parsed->file);
}

Result<std::optional<RemoteFile>> wait_remote_file(const ApiClient& api, const Ticket& t, std::uint64_t size,
                                                   const CheckingShown& shown) {
    std::optional<RemoteFile> copy;
    OST_TRY(wait_while_reading(*api.clock, shown, [&]() -> Result<std::optional<Checking>> {
        copy = OST_TRY(fetch_remote_file(api, t, size, true));
        return copy ? copy->checking : std::nullopt;
    }));
    return copy;
}

Result<std::optional<Clash>> wait_listed_file(const ApiClient& api, const Ticket& t, const FileEntry& file,
                                              const CheckingShown& shown) {
    std::optional<Clash> listed;
    OST_TRY(wait_while_reading(*api.clock, shown, [&]() -> Result<std::optional<Checking>> {
        listed.reset();
        for (Clash& c : OST_TRY(check_ticket_clashes(api, t, {file}, true)))
            if (c.path == file.path) {
                listed = std::move(c);
                break;
            }
        return listed ? listed->checking : std::nullopt;
    }));
    return listed;
}

}  // namespace ostrand
