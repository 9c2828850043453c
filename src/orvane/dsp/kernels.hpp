// The two beat-detection kernels, free of any runtime binding.
//
// They are twins of the service's reference implementation: every value is a double and every
// operation runs in the reference's order, so results are bit-identical to it. Nothing here may be
// reordered, fused or simplified; the build turns contraction off and this header refuses fast-math.
// The header is used by a module that must not depend on the C++ runtime library: no exceptions,
// no allocation, no standard-library calls.
#pragma once

#include <cfloat>
#include <cstdint>

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "the beat-detection kernels must not be built with fast-math options"
#endif
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
#error "the beat-detection kernels need plain double evaluation (no excess precision)"
#endif

namespace orvane::dsp {

// State carried between blocks of one detector stream (and handed back after a block).
struct CarriedState {
    double prev;
    bool armed;
    bool has_last;
    double last_s;
};

// Call constants shared by both kernels.
struct BlockParams {
    double th_high;
    double th_low;
    double min_sep_s;
    double sample_rate_hz;
    double global_time_s;
};

// Output arrays of capacity n; the kernels write entries [0, out_n).
struct BeatOutput {
    std::int64_t* cross;
    std::int64_t* offs;
    double* peak;
};

// Hold kernel bookkeeping as integers; the binding converts vote_state to and from it.
struct VoteCounts {
    std::int64_t wi;
    std::int64_t left_below;
    std::int64_t right_above;
    bool latched;
};

namespace detail {
// Counters read from caller data may hold anything; keep their updates free of signed overflow.
inline std::int64_t add_wrapping(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// a + b with a as the first operand. When both are NaN the hardware returns the first one's payload,
// but the compiler treats + as commutative and may swap the operands, handing back b's instead.
inline double add_first(double a, double b) { return a != a ? a + 0.0 : a + b; }

// Time of the block-relative sample i: first the division, then the addition.
inline double sample_time(double global_time_s, std::int64_t i, double sample_rate_hz) {
    return add_first(global_time_s, static_cast<double>(i) / sample_rate_hz);
}
}  // namespace detail

namespace detail {
constexpr std::int64_t kChunk = 8;

// Whether any sample of env[k, k + kChunk) crosses th_high from the sample before it (k >= 1).
template <typename Sample>
inline bool any_crossing(const Sample* env, std::int64_t k, double th_high) {
    bool any = false;
    for (std::int64_t j = 0; j < kChunk; ++j) {
        const double before = static_cast<double>(env[k + j - 1]);
        const double e = static_cast<double>(env[k + j]);
        any |= (before < th_high) & (th_high <= e);
    }
    return any;
}

// Whether any sample of env[k, k + kChunk) is at or below th_low.
template <typename Sample>
inline bool any_low(const Sample* env, std::int64_t k, double th_low) {
    bool any = false;
    for (std::int64_t j = 0; j < kChunk; ++j) any |= static_cast<double>(env[k + j]) <= th_low;
    return any;
}
}  // namespace detail

// Threshold crossing with hysteresis and a minimum separation. Returns the number of beats.
template <typename Sample>
std::int64_t detect_core_block(const Sample* env, std::int64_t n, const BlockParams& p, CarriedState& s,
                               const BeatOutput& out) {
    double prev = s.prev;
    bool armed = s.armed;
    bool has_last = s.has_last;
    double last_s = s.last_s;
    std::int64_t out_n = 0;
    auto step = [&](std::int64_t k) {
        const double e = static_cast<double>(env[k]);
        if (armed && prev < p.th_high && p.th_high <= e) {
            const double beat_time_s = detail::sample_time(p.global_time_s, k, p.sample_rate_hz);
            if (!has_last || beat_time_s - last_s >= p.min_sep_s) {
                out.cross[out_n] = k;
                out.offs[out_n] = k;
                out.peak[out_n] = 0.0;
                ++out_n;
                armed = false;
                has_last = true;
                last_s = beat_time_s;
            } else if (e >= p.th_low) {
                armed = false;
            }
        }
        if (!armed && e <= p.th_low) armed = true;
        prev = e;
    };
    std::int64_t k = 0;
    if (n > 0) step(k++);
    // A chunk where nothing can change the state (no crossing while armed, no low sample while
    // disarmed) only moves prev on; every other chunk goes sample by sample.
    while (k + detail::kChunk <= n) {
        const bool quiet = armed ? !detail::any_crossing(env, k, p.th_high) : !detail::any_low(env, k, p.th_low);
        if (quiet) {
            prev = static_cast<double>(env[k + detail::kChunk - 1]);
            k += detail::kChunk;
        } else {
            for (const std::int64_t end = k + detail::kChunk; k < end; ++k) step(k);
        }
    }
    for (; k < n; ++k) step(k);
    s = CarriedState{prev, armed, has_last, last_s};
    return out_n;
}

// Onset of a loud stretch after a quiet one, over a ring of 2 * hold_n votes. The caller has checked
// hold_n >= 1, that ring holds at least 2 * hold_n votes and that 0 <= v.wi < 2 * hold_n.
// The ring may share memory with env (both caller buffers), so reads and writes keep their order.
template <typename Sample>
std::int64_t detect_hold_block(const Sample* env, std::int64_t n, const BlockParams& p, CarriedState& s,
                               std::int64_t hold_n, double* ring, VoteCounts& v, const BeatOutput& out) {
    using detail::add_wrapping;
    const std::int64_t span = 2 * hold_n;
    const std::int64_t quiet_need = (hold_n + 1) / 2;
    const std::int64_t loud_need = (hold_n + 3) / 4;
    double prev = s.prev;
    bool armed = s.armed;
    bool has_last = s.has_last;
    double last_s = s.last_s;
    std::int64_t wi = v.wi;
    std::int64_t left_below = v.left_below;
    std::int64_t right_above = v.right_above;
    bool latched = v.latched;
    std::int64_t out_n = 0;
    // mi is the position of the newer half's oldest vote, hold_n ahead of wi on the ring.
    std::int64_t mi = wi + hold_n;
    if (mi >= span) mi -= span;
    for (std::int64_t k = 0; k < n; ++k) {
        const double e = static_cast<double>(env[k]);
        const double oldest = ring[wi];
        const double moved = ring[mi];
        const bool moved_loud = moved >= 0.5;
        const bool loud = p.th_high <= e;
        left_below =
            add_wrapping(left_below, static_cast<std::int64_t>(!moved_loud) - static_cast<std::int64_t>(oldest < 0.5));
        ring[wi] = loud ? 1.0 : 0.0;
        right_above =
            add_wrapping(right_above, static_cast<std::int64_t>(loud) - static_cast<std::int64_t>(moved_loud));
        ++wi;
        if (wi == span) wi = 0;
        ++mi;
        if (mi == span) mi = 0;

        if (right_above < loud_need) {
            latched = false;
        } else if (latched || !armed || left_below < quiet_need) {
            // waiting for the end of the run, a re-arm or enough quiet before it
        } else {
            std::int64_t slot = mi;  // the oldest vote of the newer half after this sample's move
            std::int64_t age = 0;
            for (; age < hold_n; ++age) {
                if (ring[slot] >= 0.5) break;
                ++slot;
                if (slot == span) slot = 0;
            }
            const std::int64_t boundary_i = k - hold_n + 1 + age;
            // A boundary at -1 (the previous block's last sample) is deliberately not taken.
            if (age < hold_n && boundary_i != -1) {
                const double beat_time_s = detail::sample_time(p.global_time_s, boundary_i, p.sample_rate_hz);
                if (!has_last || beat_time_s - last_s >= p.min_sep_s) {
                    out.cross[out_n] = boundary_i;
                    out.offs[out_n] = boundary_i;
                    out.peak[out_n] = 0.0;
                    ++out_n;
                    has_last = true;
                    last_s = beat_time_s;
                    latched = true;
                    armed = false;
                } else if (e >= p.th_low) {
                    armed = false;
                }
            }
        }
        if (!armed && e <= p.th_low) armed = true;
        prev = e;
    }
    s = CarriedState{prev, armed, has_last, last_s};
    v = VoteCounts{wi, left_below, right_above, latched};
    return out_n;
}

}  // namespace orvane::dsp
