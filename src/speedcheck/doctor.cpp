#include "speedcheck/doctor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/transport/units.hpp"
#include "platform/build_version.hpp"
#include "platform/fs.hpp"
#include "platform/notices.hpp"
#include "platform/stop_signals.hpp"
#include "platform/text.hpp"
#include "speedcheck/doctor_cleanup.hpp"
#include "speedcheck/report.hpp"
#include "speedcheck/run.hpp"

namespace ostrand::speedcheck {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDoctorThreads = 4;

// What a stop signal cleans up, set once per process before the check starts, and the ssh child
// of the far check while it runs. The far child is reaped only under the lock, so the signal
// thread never stops a process id that was already given back.
struct DoctorSlot {
    std::atomic<const CleanupState*> state{nullptr};
    std::mutex far_lock;
    Child* far = nullptr;
};

// Never destroyed: the signal thread may still read it while the process ends.
DoctorSlot& doctor_slot() {
    static DoctorSlot& slot = *new DoctorSlot;
    return slot;
}

void on_interrupt() {
    DoctorSlot& slot = doctor_slot();
    // Held until the process ends: the main thread must not see the stopped child and report it as
    // a far end that failed, nor start one after this.
    slot.far_lock.lock();
    if (slot.far) slot.far->kill();
    if (const CleanupState* state = slot.state.load()) (void)doctor_cleanup(*state);
}

// Stores the state on the first call and then takes the stop signals; later calls keep the first.
void set_cleanup_state(const CleanupState& state) {
    static std::once_flag once;
    std::call_once(once, [&] {
        doctor_slot().state.store(new CleanupState(state));
        take_stop_signals(on_interrupt);
    });
}

Result<void> write_report(std::string_view text) {
    auto r = write_all_fd(1, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!r) return fail(Error::msg("cannot write the report").caused_by(std::move(r).error()));
    return {};
}

Result<fs::path> current_folder() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail(Error::os(ec.value()));
    return cwd;
}

struct FarOutcome {
    std::string out;
    ExitStatus status;
};

// Starts the far check, collects its whole output and waits for its end; a stop signal meanwhile
// stops the child before the process ends.
Result<FarOutcome> run_far_end(const Command& cmd) {
    DoctorSlot& slot = doctor_slot();
    Child child;
    {
        std::lock_guard lock(slot.far_lock);
        auto started = spawn(cmd);
        if (!started) return fail(std::move(started).error().context("cannot run " + cmd.program));
        child = std::move(*started);
        slot.far = &child;
    }
    FarOutcome outcome;
    std::uint8_t buf[65536];
    for (;;) {
        auto n = read_full(child.out, buf);
        if (!n) break;  // a failed read ends the output like its end
        outcome.out.append(reinterpret_cast<const char*>(buf), *n);
        if (*n < sizeof buf) break;
    }
    child.out.reset();
    for (;;) {
        {
            std::lock_guard lock(slot.far_lock);
            auto ended = child.try_wait();
            if (!ended || *ended) slot.far = nullptr;
            if (!ended) return fail(std::move(ended).error());
            if (*ended) {
                outcome.status = **ended;
                return outcome;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

Result<std::string> doctor_host(const std::string& given) {
    std::string_view h = trim_unicode(given);
    while (h.ends_with(':')) h.remove_suffix(1);
    if (h.empty() || h.starts_with('-')) return failf("bad host '{}'", given);
    if (h.find(':') != std::string_view::npos && h.find('[') == std::string_view::npos)
        return failf("give the host without a path ('{}'); use --far-path FOLDER to choose folders there", given);
    return std::string(h);
}

fs::path absolute_folder(std::string_view given, const fs::path& cwd) {
    std::string joined = given.starts_with('/') ? std::string(given) : cwd.native() + "/" + std::string(given);
    std::string out;
    std::size_t i = 0;
    while (i < joined.size()) {
        std::size_t j = joined.find('/', i);
        if (j == std::string::npos) j = joined.size();
        std::string_view part = std::string_view(joined).substr(i, j - i);
        if (!part.empty() && part != ".") out += "/" + std::string(part);
        i = j + 1;
    }
    return out.empty() ? fs::path("/") : fs::path(out);
}

Result<std::vector<CheckLocation>> doctor_locations(const std::vector<std::string>& paths,
                                                    const Result<fs::path>& cwd) {
    std::vector<std::string> folders = paths.empty() ? std::vector<std::string>{"."} : paths;
    std::vector<CheckLocation> out;
    for (const auto& given : folders) {
        if (given.empty()) return fail(Error::os(ENOENT).context("cannot find the folder " + given));
        if (!given.starts_with('/') && !cwd) return fail(cwd.error().context("cannot find the folder " + given));
        fs::path abs = absolute_folder(given, given.starts_with('/') ? fs::path("/") : *cwd);
        bool repeat = false;
        for (const auto& l : out) repeat = repeat || same_path(l.path, abs);
        if (repeat) continue;
        CheckLocation l;
        l.id = fmt::format("folder-{}", out.size() + 1);
        std::string last = abs.filename().native();
        l.name = last.empty() || last == ".." ? shown_path(abs) : lossy_utf8(last);
        l.path = abs;
        l.role = "root";
        out.push_back(std::move(l));
    }
    return out;
}

std::string shell_quote(std::string_view word) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_./=:@%+,").find(c) != std::string_view::npos;
    };
    if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

Command far_doctor_command(const DoctorJob& job, const std::string& host) {
    const DoctorSsh& s = job.far;
    Command c;
    c.program = s.ssh;
    if (s.port) c.arg("-p").arg(std::to_string(*s.port));
    if (s.identity) c.arg("-i").arg(*s.identity);
    for (const auto& o : s.options) c.arg("-o").arg(o);
    c.arg("-T").arg("--").arg(host);
    std::string far = shell_quote(s.remote_path) + " doctor --size " + shell_quote(trim_unicode(job.size_text));
    if (job.quiet) far += " --quiet";
    // One word with its value: a folder whose name begins with "-" is not taken for an option.
    for (const auto& p : job.far_paths) far += " --path=" + shell_quote(p);
    c.arg(std::move(far));
    return c;
}

void show_progress(const NoticeSink& notices, std::uint8_t percent, std::string_view text) {
    if (notices.quiet()) return;
    std::string_view kept = utf8_prefix(text, 40);
    if (!notices.terminal()) return notices.notice(fmt::format("{}% {}", percent, kept));
    std::string padded(kept);
    padded.append(40 - std::min<std::size_t>(40, utf8_chars(kept)), ' ');
    notices(fmt::format("\r  {:>3}%  {}", percent, padded));
}

std::string far_report_text(std::string_view raw) {
    std::string text = lossy_utf8(raw);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) continue;
        // U+0080 to U+009F, the second set of control characters.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

Result<void> run_doctor(const DoctorJob& job, const NoticeSink& notices) {
    std::optional<std::string> host;
    if (job.host) host = OST_TRY(doctor_host(*job.host));
    auto locations = OST_TRY(doctor_locations(job.paths, current_folder()));

    CleanupState state{locations, new_work_folders(locations)};
    set_cleanup_state(state);

    const bool show = !job.quiet;
    const NoticeSink notice = notices.quieted(job.quiet);
    if (std::uint64_t left = clear_test_folders(locations); left > 0)
        notice.notice(fmt::format("removed {} test file(s) left by an earlier run that was stopped", left));
    std::string what = locations.size() == 1 ? shown_path(locations.front().path)
                                             : fmt::format("{} folders", locations.size());
    notice.notice(fmt::format(
        "checking memory, the network card, the UDP buffer limits and the processor; disks are not measured, so "
        "nothing is written to {}",
        what));

    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t started = now.count() > 0 ? static_cast<std::uint64_t>(
                                                  std::chrono::duration_cast<std::chrono::seconds>(now).count())
                                            : 0;
    SpeedCheckInput input;
    input.locations = locations;
    input.test_size = job.test_size;
    input.threads = kDoctorThreads;
    auto result = run_speed_check(input, [&](std::uint8_t percent, const std::string& text) {
        show_progress(notice, percent, text);
    });
    if (show && notice.terminal()) notice("\r" + std::string(50, ' ') + "\r");

    (void)doctor_cleanup(state);

    std::string report = write_speed_report(result, this_version() + " (ostrand doctor)", started);
    std::string verdict = result.summary + "\n";
    if (!result.advice.empty()) verdict += result.advice + "\n";
    notice(verdict + "\n");

    if (!host) return write_report(report);
    OST_TRY(write_report("This machine\n\n" + report));

    Command cmd = far_doctor_command(job, *host);
    cmd.out = Stdio::Pipe;
    FarOutcome far = OST_TRY(run_far_end(cmd));
    if (far.status.code != 0) {
        std::string status = far.status.code ? fmt::format("exit code: {}", *far.status.code)
                                             : fmt::format("signal: {}", far.status.signal);
        return failf(
            "the far end did not finish `ostrand doctor` ({}). {} needs the same ostrand version installed as `{}`; "
            "if it is somewhere else, use --remote-path",
            status, *host, job.far.remote_path);
    }
    return write_report("\n" + *host + "\n\n" + far_report_text(far.out));
}

}  // namespace ostrand::speedcheck
