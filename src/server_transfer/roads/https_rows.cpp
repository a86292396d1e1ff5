#include "server_transfer/roads/https_rows.hpp"

#include <fmt/format.h>

#include "platform/time_units.hpp"

namespace ostrand {

namespace {

// The package file row is redrawn at most four times a second.
constexpr Duration kFileRowEvery = 250 * kMs;
// What blanks the package file row: wider than any row drawn.
constexpr std::size_t kFileRowWidth = 60;

}  // namespace

FileRowDrawer::FileRowDrawer(NoticeSink sink, std::function<std::string(std::uint64_t)> size_text)
    : sink_(std::move(sink)), size_text_(std::move(size_text)) {}

void FileRowDrawer::started(std::string_view, std::optional<std::uint64_t> total, MonoTime now) {
    total_ = total.value_or(0);
    last_ = now;
    running_ = true;
    drawn_ = false;
}

void FileRowDrawer::sampled(const TransferSample& s, MonoTime now) {
    if (!running_ || now <= last_ || now - last_ <= kFileRowEvery) return;
    last_ = now;
    drawn_ = true;
    const double p = total_ == 0 ? 100.0 : static_cast<double>(s.bytes) * 100.0 / static_cast<double>(total_);
    sink_(fmt::format("\r    {:5.1f}%  {} of {}   ", p, size_text_(s.bytes), size_text_(total_)));
}

void FileRowDrawer::finished(std::uint64_t, MonoTime) {
    if (drawn_) sink_("\r" + std::string(kFileRowWidth, ' ') + "\r");
    running_ = false;
    drawn_ = false;
}

std::shared_ptr<TransferObserver> file_row_observer(bool shown, const NoticeSink& sink,
                                                    std::function<std::string(std::uint64_t)> size_text) {
    if (!shown) return nullptr;
    return std::make_shared<FileRowDrawer>(sink, std::move(size_text));
}

PhaseLineDrawer::PhaseLineDrawer(NoticeSink sink) : sink_(std::move(sink)) {}

void PhaseLineDrawer::started(std::string_view name, std::optional<std::uint64_t> total, MonoTime) {
    ticker_ = spawn_ticker_to(true, ProgressOutput::standard(sink_));
    name_ = std::string(name);
    total_ = total.value_or(0);
}

void PhaseLineDrawer::sampled(const TransferSample& s, MonoTime) { show_status(ticker_, name_, s.bytes, total_); }

void PhaseLineDrawer::finished(std::uint64_t, MonoTime) { join_ticker(ticker_); }

std::shared_ptr<TransferObserver> phase_line_observer(bool shown, const NoticeSink& sink) {
    if (!shown) return nullptr;
    return std::make_shared<PhaseLineDrawer>(sink);
}

}  // namespace ostrand
