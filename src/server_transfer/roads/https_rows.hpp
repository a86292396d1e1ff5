#pragma once
// The rows an HTTPS road is shown by while it runs, plainer than a UDP transfer's status line and
// told the same events: a package file's row and a ticket leg's phase line, each a watcher of the
// transfer drawn through the caller's notice sink.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/session/progress.hpp"
#include "engine/transport/transfer_observer.hpp"
#include "platform/notices.hpp"

namespace ostrand {

// The row of a package file fetched over HTTPS: "    12.3%  4.5 MB of 9.1 MB   " redrawn over itself
// through the sink's raw text at most every 250 ms, and blanked at the end of a run that drew it.
// Sizes are worded by `size_text`.
class FileRowDrawer final : public TransferObserver {
public:
    FileRowDrawer(NoticeSink sink, std::function<std::string(std::uint64_t)> size_text);

    void started(std::string_view name, std::optional<std::uint64_t> total, MonoTime now) override;
    void sampled(const TransferSample& sample, MonoTime now) override;
    void finished(std::uint64_t bytes, MonoTime now) override;

private:
    NoticeSink sink_;
    std::function<std::string(std::uint64_t)> size_text_;
    std::uint64_t total_ = 0;
    MonoTime last_{};  // when the row was last drawn, or the run started
    bool running_ = false;
    bool drawn_ = false;
};

// The package file row shown through `sink`, or no watcher at all when it is not `shown`.
std::shared_ptr<TransferObserver> file_row_observer(bool shown, const NoticeSink& sink,
                                                    std::function<std::string(std::uint64_t)> size_text);

// A ticket's HTTPS leg as a phase line ("NAME: 40% · 12 s · about 2 min left"): from started on, the
// line of progress.hpp with the transfer's name, its percentage of the total (none when the total is
// 0 or not known) and a ticker that keeps the time moving; ended with its newline by finished.
class PhaseLineDrawer final : public TransferObserver {
public:
    explicit PhaseLineDrawer(NoticeSink sink);

    void started(std::string_view name, std::optional<std::uint64_t> total, MonoTime now) override;
    void sampled(const TransferSample& sample, MonoTime now) override;
    void finished(std::uint64_t bytes, MonoTime now) override;

private:
    NoticeSink sink_;
    ProgressTicker ticker_;
    std::string name_;
    std::uint64_t total_ = 0;
};

// The phase line of a ticket's HTTPS leg through `sink` at the width of the terminal it reaches, or
// no watcher at all when it is not `shown`.
std::shared_ptr<TransferObserver> phase_line_observer(bool shown, const NoticeSink& sink);

}  // namespace ostrand
