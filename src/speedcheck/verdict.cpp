/*
 * Puts the measured rows into words: one summary sentence, one sentence of advice and a list of
 * findings. write_verdict takes the marked row of each direction, names the slower one as the
 * limit and asks advice_text what to change about it. collect_findings works apart from that,
 * checking the network facts and each location against a series of conditions and building its
 * entries through new_finding. The rows must already have been through mark_limit, since the limit
 * is read from their flags and not worked out again.
 */
#include "speedcheck/verdict.hpp"

#include <algorithm>

#include "platform/text.hpp"
#include "speedcheck/formats.hpp"

namespace ostrand::speedcheck {

namespace {

// The pointer leads into the caller's vector, so it holds only while that vector is unchanged. A
// returned row always has a value, which lets write_verdict read it without another check.
const PartRow* limit_of(const std::vector<PartRow>& rows) {
    for (const auto& row : rows)
        if (row.is_limit && row.value) return &row;
    return nullptr;
}

// The capital of a small letter of the Latin-1, Greek and Cyrillic blocks, where it is one
// letter; any other character stays as it is. The notes this is used on are the program's own.
char32_t upper_letter(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    // 0xF7 is the division sign, which sits among the small letters: 0xE9 becomes 0xC9, but 0xF7
    // stays.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    // The capital of this letter lies outside Latin-1, so the fixed distance of 0x20 does not work
    // for it.
    if (c == 0xFF) return 0x178;
    // 0x3C2 is the final sigma; 0x20 below it there is no letter.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    // This second Cyrillic row has its capitals 0x50 lower, so 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

// Only the first character changes. `len` is its size in bytes, so the rest is copied from there
// and a letter of several bytes is not cut apart; a length of 0 returns the text as it was.
std::string first_upper(std::string_view text) {
    auto [c, len] = first_code_point(text);
    if (len == 0) return std::string(text);
    std::string out;
    append_utf8(out, upper_letter(c));
    out.append(text.substr(len));
    return out;
}

}  // namespace

std::string advice_text(const PartRow& limit, const std::vector<LocationResult>& locations,
                        std::optional<double> load_percent) {
    // Each opening must end in a space, because the closing words are added directly after it.
    std::string opening;
    switch (limit.kind) {
        case PartKind::Network: opening = "Use a faster network connection "; break;
        case PartKind::Processor:
            // A load of exactly 70.0 counts as busy. An unset load gets the advice about a better
            // server.
            opening = load_percent && *load_percent >= 70.0
                          ? "Stop other work on this server, or use more processor cores "
                          : "Use a server with more or faster processor cores ";
            break;
        case PartKind::StagingDisk:
        case PartKind::Storage: {
            std::optional<std::string> kind;
            // The row has no link to its location, so the shown path in its detail is compared;
            // the first location with that path decides. If none matches, or its kind is unset,
            // the general "faster disk" advice is used.
            auto at = std::find_if(locations.begin(), locations.end(),
                                   [&](const auto& l) { return l.shown_path == limit.detail; });
            if (at != locations.end()) kind = at->disk_kind;
            bool staging = limit.kind == PartKind::StagingDisk;
            if (kind == "hdd")
                opening = staging ? "Put staging on an SSD or NVMe disk " : "Move this storage to an SSD or NVMe disk ";
            else if (kind == "network")
                opening = staging ? "Put staging on a local disk instead of a network share "
                                  : "Check the storage system behind that network share ";
            else
                opening = staging ? "Put staging on a faster disk " : "Put this storage on a faster disk ";
            break;
        }
    }
    return opening + "to go faster.";
}

Verdict write_verdict(const std::vector<PartRow>& receive_parts, const std::vector<PartRow>& send_parts,
                      const std::vector<LocationResult>& locations, std::optional<double> load_percent) {
    Verdict v;
    const PartRow* receive = limit_of(receive_parts);
    const PartRow* send = limit_of(send_parts);
    const PartRow* limit = nullptr;
    bool receiving = false;
    // On a tie the receiving side is named: 800 against 800 gives receiving, while 900 against 400
    // gives sending. If only one direction has a limit, that one is used.
    if (receive && (!send || *send->value >= *receive->value)) {
        limit = receive;
        receiving = true;
    } else if (send) {
        limit = send;
    }
    // limiting_part stays unset here, which the report shows as "none found".
    if (!limit) {
        v.summary = "The speed check could not measure this server's path.";
        v.advice = "Run it again, and send the report to support if it keeps happening.";
        return v;
    }
    std::uint64_t rate = *limit->value;
    std::string detail = limit->detail.empty() ? "" : " (" + limit->detail + ")";
    std::string what;
    // Disk speeds are worded in bytes and the others in bits, although the rate is held in bits
    // per second throughout. The summary's first sentence always uses bits.
    switch (limit->kind) {
        case PartKind::Network: what = "the network connection, which runs at " + bit_rate_text(rate); break;
        case PartKind::Processor:
            what = "the processor" + detail + ", which can encrypt and check about " + bit_rate_text(rate);
            break;
        case PartKind::StagingDisk: what = "the staging disk" + detail + ", which writes at " + byte_rate_text(rate); break;
        case PartKind::Storage:
            what = "the storage disk" + detail + ", which " + (receiving ? "writes" : "reads") + " at " +
                   byte_rate_text(rate);
            break;
    }
    v.summary = std::string("This server can ") + (receiving ? "receive" : "send") + " at about " +
                bit_rate_text(rate) + ". The limit is " + what + ".";
    v.limiting_part = limit->kind;
    v.advice = advice_text(*limit, locations, load_percent);
    return v;
}

// The anchor is separate from the id because an id may end in a location's id, while findings of
// the same sort share one documentation section. The fix fields stay unset for the caller to fill.
Finding new_finding(std::string id, std::string severity, std::string_view anchor, std::string text) {
    Finding f;
    f.id = std::move(id);
    f.severity = std::move(severity);
    f.text = std::move(text);
    f.more = std::string(kSpeedCheckDocs) + "#" + std::string(anchor);
    return f;
}

std::vector<Finding> collect_findings(const NetworkFacts& network, const std::vector<LocationResult>& locations,
                                      const std::optional<std::string>& region) {
    std::vector<Finding> out;
    // The advice makes sense only if a staging location was given. An answer of NotMeasured gives
    // no warning, only a definite No does.
    if (std::any_of(locations.begin(), locations.end(), [](const auto& l) { return l.role == "staging"; }))
        for (const auto& l : locations)
            if (l.role != "staging" && l.same_disk_as_staging == Answer::No)
                out.push_back(new_finding("staging-second-copy-" + l.id, "warning", "staging-second-copy",
                                          "Staging and " + l.name +
                                              " are on different disks, so every file is copied a second time after "
                                              "it arrives. Staging on the same disk lets a file move into place "
                                              "without a copy."));

    // A card known to run at exactly 1 Gbit/s or less gets no warning; a 2.5 Gbit/s card does, and
    // so does one of unknown speed, since it may be faster.
    if (network.buffer_fix_command && (!network.link_speed_known || network.link_speed > 1'000'000'000)) {
        Finding f = new_finding("udp-buffers", "warning", "udp-buffers",
                                "The system limits a UDP buffer to " + size_text(network.udp_receive_limit.value_or(0)) +
                                    ", which is too small to pass 1 Gbit/s.");
        f.fix_command = network.buffer_fix_command;
        // The 16 MB in this text matches the 16777216 bytes in kBufferFixCommand, so the two have
        // to change together.
        f.fix_note =
            "Run this as an administrator on the host that runs the Ostrand container, not inside the container, "
            "because Ostrand reads the host's UDP buffer limit and shows that number here. It raises both limits to "
            "16 MB until the next restart; put the same two settings in the host's sysctl configuration to keep them.";
        out.push_back(std::move(f));
    }

    if (network.uses_host_network == Answer::No)
        out.push_back(new_finding("docker-bridge", "note", "docker-bridge",
                                  "This server is running on Docker's bridge network, which adds work for every "
                                  "packet. Using the host network would give you better performance."));

    if (region)
        for (const auto& l : locations)
            if (l.role == "bucket" && l.region && !equal_ascii_ignoring_case(*l.region, *region))
                out.push_back(new_finding("bucket-region-" + l.id, "warning", "bucket-region",
                                          "The bucket " + l.name + " is in " + *l.region + ", but this server is in " +
                                              *region + ". Transfers to and from it are slower and cost extra."));

    for (const auto& l : locations)
        if (l.disk_kind == "network")
            out.push_back(new_finding("network-share-" + l.id, "note", "network-share",
                                      l.name + " is a network share, so its speed depends on the storage system behind "
                                               "it, not on Ostrand."));

    for (const auto& l : locations)
        if (l.read_may_be_cached)
            out.push_back(new_finding("cached-numbers-" + l.id, "note", "cached-numbers",
                                      "This system would not let the check skip its memory cache on " + l.name +
                                          ", so the read speed may be higher than the disk really is."));

    constexpr std::string_view kNotTested = "Not tested: ";
    for (const auto& l : locations) {
        if (!l.skip_note) continue;
        std::string text;
        // One rate is enough to call the place partly measured, and its note is then used whole.
        if (l.write_rate || l.read_rate) text = l.name + " was not fully measured. " + *l.skip_note;
        else if (l.skip_note->starts_with(kNotTested))
            text = l.name + " was not tested. " + first_upper(std::string_view(*l.skip_note).substr(kNotTested.size()));
        else text = l.name + " was not tested. " + *l.skip_note;
        out.push_back(new_finding("not-measured-" + l.id, std::string(status_severity(l.status)),
                                  status_id(l.status), std::move(text)));
    }

    // Warnings move to the front and each group keeps its order: udp-buffers, docker-bridge,
    // bucket-region becomes udp-buffers, bucket-region, docker-bridge. A plain partition would not
    // promise that order.
    std::stable_partition(out.begin(), out.end(), [](const Finding& f) { return f.severity == "warning"; });
    return out;
}

}  // namespace ostrand::speedcheck
