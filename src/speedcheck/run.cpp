/*
 * Runs the measurements one after another, fills the result record and builds from it the rows
 * that say how fast each part of the path is. The order matters: the rows copy rates and names out
 * of the result, mark_limit then flags the slowest row of each list, and write_verdict reads those
 * flags. Disk and storage rows carry the shown path of their location, which advice_text uses to
 * find that location again. A disk or storage part without a rate keeps its row, with a note
 * instead of a value.
 */
#include "speedcheck/run.hpp"

#include <algorithm>

#include "speedcheck/probes.hpp"
#include "speedcheck/verdict.hpp"

namespace ostrand::speedcheck {

const char* part_kind_name(PartKind kind) {
    switch (kind) {
        case PartKind::Network: return "Network";
        case PartKind::Processor: return "Processor";
        case PartKind::StagingDisk: return "Staging disk";
        case PartKind::Storage: return "Storage";
    }
    // Reached only by a value outside the four kinds. Without a default case, a compiler that
    // checks enum switches can point out a new kind that has no name yet.
    return "Network";
}

namespace {

std::string could_not_measure(const LocationResult& r) {
    return r.skip_note ? *r.skip_note : r.name + " could not be measured.";
}

PartRow network_row(const NetworkFacts& n) {
    PartRow row;
    row.value = n.link_speed;
    row.name = part_kind_name(PartKind::Network);
    row.detail = "This server's network card";
    row.kind = PartKind::Network;
    return row;
}

// Needs all_threads_rate and processor_model to be filled in already. The value is always set, so
// each list has at least one row that can be the limit.
PartRow processor_row(const SpeedCheckResult& r) {
    PartRow row;
    row.value = r.all_threads_rate;
    row.name = part_kind_name(PartKind::Processor);
    row.detail = r.processor_model;
    row.kind = PartKind::Processor;
    return row;
}

PartRow staging_row(const std::vector<LocationResult>& locations) {
    PartRow row;
    row.name = part_kind_name(PartKind::StagingDisk);
    row.kind = PartKind::StagingDisk;
    // Only the first staging location counts; a second one would not be looked at.
    auto staging = std::find_if(locations.begin(), locations.end(), [](const auto& l) { return l.role == "staging"; });
    if (staging == locations.end()) {
        row.note = "No staging location was given, so it was not measured.";
        return row;
    }
    row.detail = staging->shown_path;
    if (staging->write_rate) row.value = staging->write_rate;
    else row.note = could_not_measure(*staging);
    return row;
}

// Ignores notes, unlike mark_limit. The two still agree because the rows built here have either a
// value or a note, never both.
std::optional<std::uint64_t> smallest_value(const std::vector<PartRow>& rows) {
    std::optional<std::uint64_t> least;
    for (const auto& row : rows)
        if (row.value && (!least || *row.value < *least)) least = row.value;
    return least;
}

}  // namespace

PartRow storage_row(const std::vector<LocationResult>& locations, Flow flow) {
    PartRow row;
    row.name = part_kind_name(PartKind::Storage);
    row.kind = PartKind::Storage;
    const LocationResult* first = nullptr;
    const LocationResult* slowest = nullptr;
    for (const auto& l : locations) {
        if (l.role == "staging") continue;
        // Remembered so that its reason can fill the note if no place turns out to have the needed
        // rate.
        if (!first) first = &l;
        const auto& rate = flow == Flow::Receiving ? l.write_rate : l.read_rate;
        if (!rate) continue;
        // For the first place with a rate, `best` is that same rate and goes unused, as `slowest`
        // is still null. On equal rates the earlier place stays.
        const auto& best = slowest ? (flow == Flow::Receiving ? slowest->write_rate : slowest->read_rate) : rate;
        if (!slowest || *rate < *best) slowest = &l;
    }
    if (!first) {
        row.note = "No storage location was given, so it was not measured.";
    } else if (!slowest) {
        row.note = could_not_measure(*first);
    } else {
        row.value = flow == Flow::Receiving ? slowest->write_rate : slowest->read_rate;
        row.detail = slowest->shown_path;
    }
    return row;
}

std::optional<std::size_t> mark_limit(std::vector<PartRow>& rows) {
    std::optional<std::size_t> limit;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].is_limit = false;
        if (!rows[i].value || rows[i].note) continue;
        // Rates 900, none, 400, 400 give index 2: the strict comparison keeps the earlier of two
        // equal rows.
        if (!limit || *rows[i].value < *rows[*limit].value) limit = i;
    }
    if (limit) rows[*limit].is_limit = true;
    return limit;
}

SpeedCheckResult run_speed_check(const SpeedCheckInput& input, const Progress& progress, const Machine& machine) {
    // Calling an empty std::function throws, so a caller that wants no progress can pass one and
    // this wrapper skips it.
    auto report = [&](std::uint8_t percent, const std::string& label) {
        if (progress) progress(percent, label);
    };
    SpeedCheckResult r;
    report(0, "Starting");

    MemoryFacts memory = probe_memory(machine);
    r.memory_total = memory.total;
    r.memory_available = memory.available;
    r.memory_used_by_self = memory.used_by_self;
    r.network = probe_network(machine);
    report(5, "Network and memory");

    r.threads_used = input.threads == 0 ? 1 : std::min(input.threads, kMaxTestThreads);
    r.one_thread_rate = machine.processor_test(1, input.processor_run);
    // With one thread the second test would only repeat the first, so its rate is reused.
    r.all_threads_rate =
        r.threads_used == 1 ? r.one_thread_rate : machine.processor_test(r.threads_used, input.processor_run);
    ProcessorFacts processor = probe_processor(machine);
    r.cores = processor.cores;
    r.load_percent = processor.load_percent;
    r.processor_model = processor.model;
    report(30, "Processor");

    r.locations = check_locations(input.locations, input.test_size, input.bucket_tester, machine, report);

    // An unknown link speed is held as 0, which would make the network the slowest part, so the
    // row is left out instead.
    if (r.network.link_speed_known) r.receive_parts.push_back(network_row(r.network));
    r.receive_parts.push_back(processor_row(r));
    r.receive_parts.push_back(staging_row(r.locations));
    r.receive_parts.push_back(storage_row(r.locations, Flow::Receiving));
    if (r.network.link_speed_known) r.send_parts.push_back(network_row(r.network));
    r.send_parts.push_back(processor_row(r));
    r.send_parts.push_back(storage_row(r.locations, Flow::Sending));
    // Must come before write_verdict, which finds no limit in rows that have not been marked.
    mark_limit(r.receive_parts);
    mark_limit(r.send_parts);

    r.region = cloud_region(machine);
    Verdict verdict = write_verdict(r.receive_parts, r.send_parts, r.locations, r.load_percent);
    r.summary = std::move(verdict.summary);
    r.advice = std::move(verdict.advice);
    r.limiting_part = verdict.limiting_part;
    r.findings = collect_findings(r.network, r.locations, r.region);
    report(100, "Done");

    r.can_receive = smallest_value(r.receive_parts);
    r.can_send = smallest_value(r.send_parts);
    return r;
}

}  // namespace ostrand::speedcheck
