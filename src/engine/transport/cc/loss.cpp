#include <limits>

#include "engine/transport/cc/falcon_model.hpp"
#include "engine/transport/cc/loss_state.hpp"

namespace ostrand::falcon {

namespace {

constexpr std::uint64_t kSmallLossRound = 499;  // up to here a round counts at its upper bound ...
constexpr double kLossBoundSigmas = 2;          // ... p + 2 standard errors

}  // namespace

double Model::loss_base() const {
    if (loss_.rounds.empty()) return 0;
    double best = std::numeric_limits<double>::infinity();
    for (const LossRound& r : loss_.rounds) {
        double p = r.share, n = static_cast<double>(r.packets);
        double v = r.packets <= kSmallLossRound ? p + kLossBoundSigmas * std::sqrt(fmax2(p, 1 / n) * (1 - p) / n) : p;
        best = fmin2(best, v);
    }
    return best;
}

}  // namespace ostrand::falcon
