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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
constexpr std::int64_t kHoldChunk = 8;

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

namespace detail {
// Working values of the hold kernel between samples.
struct HoldWork {
    double prev;
    bool armed;
    bool has_last;
    double last_s;
    std::int64_t wi;
    std::int64_t mi;  // the newer half's oldest vote, hold_n ahead of wi on the ring
    std::int64_t left_below;
    std::int64_t right_above;
    bool latched;
    std::int64_t out_n;
};

struct HoldNeeds {
    std::int64_t hold_n;
    std::int64_t span;
    std::int64_t quiet_need;
    std::int64_t loud_need;
};

// The boundary search of sample k, starting at the newer half's oldest vote (slot, after this
// sample's move). Rare: it runs only while armed, unlatched and with enough votes on both sides.
inline void hold_search(std::int64_t k, double e, std::int64_t slot, const double* ring, const BlockParams& p,
                        const HoldNeeds& c, HoldWork& w, const BeatOutput& out) {
    std::int64_t age = 0;
    for (; age < c.hold_n; ++age) {
        if (ring[slot] >= 0.5) break;
        ++slot;
        if (slot == c.span) slot = 0;
    }
    const std::int64_t boundary_i = k - c.hold_n + 1 + age;
    // A boundary at -1 (the previous block's last sample) is deliberately not taken.
    if (age == c.hold_n || boundary_i == -1) return;
    const double beat_time_s = sample_time(p.global_time_s, boundary_i, p.sample_rate_hz);
    if (!w.has_last || beat_time_s - w.last_s >= p.min_sep_s) {
        out.cross[w.out_n] = boundary_i;
        out.offs[w.out_n] = boundary_i;
        out.peak[w.out_n] = 0.0;
        ++w.out_n;
        w.has_last = true;
        w.last_s = beat_time_s;
        w.latched = true;
        w.armed = false;
    } else if (e >= p.th_low) {
        w.armed = false;
    }
}

// Counts of one chunk whose votes are written at once: the new loud votes, the moved votes that were
// loud, the leaving votes that were quiet, and the samples at or below th_low. Comparisons only, each
// false for a NaN, exactly as sample by sample.
struct ChunkVotes {
    std::int64_t loud;
    std::int64_t moved;
    std::int64_t oldest_quiet;
    std::int64_t low;
};

// Whether a chunk with these counts ran no boundary search, judged from the counts at its start and
// its totals (each sample moves either count by at most one), and how it leaves `latched`.
inline bool hold_chunk_is_plain(std::int64_t right_above, std::int64_t left_below, bool latched, bool armed,
                                const ChunkVotes& cv, const HoldNeeds& c, bool& latched_after) {
    constexpr std::int64_t kFar = std::int64_t{1} << 62;  // no wrap of the counts within a chunk
    if (right_above <= -kFar || right_above >= kFar || left_below <= -kFar || left_below >= kFar) return false;
    latched_after = false;
    // Too few loud votes at every sample, even if every new vote is loud: unlatched, no search.
    if (right_above + cv.loud < c.loud_need) return true;
    if (latched) {
        // Stays latched while the loud votes cannot fall below the need, even if every loud vote
        // leaving the newer half leaves first.
        latched_after = true;
        return right_above - cv.moved >= c.loud_need;
    }
    // Never enough quiet votes before, even if every quiet vote moving over comes first.
    if (left_below + (kHoldChunk - cv.moved) < c.quiet_need) return true;
    return !armed && cv.low == 0;  // cannot re-arm, so cannot search
}

#if defined(__SSE2__)
inline __m128d two_samples(const double* p) { return _mm_loadu_pd(p); }
inline __m128d two_samples(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
#endif

// Writes the chunk's votes and keeps the ones they replace in `saved`.
template <typename Sample>
inline ChunkVotes hold_chunk_votes(const Sample* env, double* rw, const double* rm, double th_high, double th_low,
                                   double* saved) {
#if defined(__SSE2__)
    const __m128d high = _mm_set1_pd(th_high);
    const __m128d low = _mm_set1_pd(th_low);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d one = _mm_set1_pd(1.0);
    __m128i loud_n = _mm_setzero_si128(), moved_n = _mm_setzero_si128();
    __m128i quiet_n = _mm_setzero_si128(), low_n = _mm_setzero_si128();
    for (std::int64_t i = 0; i < kHoldChunk; i += 2) {
        const __m128d e = two_samples(env + i);
        const __m128d moved = _mm_loadu_pd(rm + i);
        const __m128d oldest = _mm_loadu_pd(rw + i);
        _mm_storeu_pd(saved + i, oldest);
        const __m128d loud = _mm_cmple_pd(high, e);
        _mm_storeu_pd(rw + i, _mm_and_pd(loud, one));
        // A true comparison is all ones, -1 as an integer.
        loud_n = _mm_sub_epi64(loud_n, _mm_castpd_si128(loud));
        moved_n = _mm_sub_epi64(moved_n, _mm_castpd_si128(_mm_cmpge_pd(moved, half)));
        quiet_n = _mm_sub_epi64(quiet_n, _mm_castpd_si128(_mm_cmplt_pd(oldest, half)));
        low_n = _mm_sub_epi64(low_n, _mm_castpd_si128(_mm_cmple_pd(e, low)));
    }
    auto total = [](__m128i v) { return _mm_cvtsi128_si64(v) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)); };
    return ChunkVotes{total(loud_n), total(moved_n), total(quiet_n), total(low_n)};
#else
    ChunkVotes c{0, 0, 0, 0};
    for (std::int64_t i = 0; i < kHoldChunk; ++i) {
        const double e = static_cast<double>(env[i]);
        const bool loud = th_high <= e;
        c.moved += rm[i] >= 0.5;
        c.oldest_quiet += rw[i] < 0.5;
        saved[i] = rw[i];
        rw[i] = loud ? 1.0 : 0.0;
        c.loud += loud;
        c.low += e <= th_low;
    }
    return c;
#endif
}

// Samples [k, end) of a stretch in which neither wi nor mi reaches the end of the ring, so the
// ring positions need no wrap test. With Chunked (only for an env and ring that lie apart, so no
// vote write can change a sample), chunks in which no search can run are counted at once; every
// other sample goes one by one, keeping each read and write in sample order.
template <typename Sample, bool Chunked, typename EnvPtr, typename RingPtr>
inline void hold_stretch(EnvPtr env, std::int64_t k, std::int64_t end, const BlockParams& p, const HoldNeeds& c,
                         RingPtr ring, HoldWork& w, const BeatOutput& out) {
    double* const rw = ring + w.wi;
    const double* const rm = ring + w.mi;
    const std::int64_t first = k;
    double prev = w.prev;
    bool armed = w.armed;
    bool latched = w.latched;
    std::int64_t left_below = w.left_below;
    std::int64_t right_above = w.right_above;
    // Locals, so a store into the ring cannot be taken to change them.
    const double th_high = p.th_high;
    const double th_low = p.th_low;
    const std::int64_t loud_need = c.loud_need;
    const std::int64_t quiet_need = c.quiet_need;
    auto one = [&](std::int64_t k) {
        const std::int64_t j = k - first;
        const double e = static_cast<double>(env[k]);
        const double oldest = rw[j];
        const double moved = rm[j];
        const bool moved_loud = moved >= 0.5;
        const bool loud = th_high <= e;
        left_below =
            add_wrapping(left_below, static_cast<std::int64_t>(!moved_loud) - static_cast<std::int64_t>(oldest < 0.5));
        rw[j] = loud ? 1.0 : 0.0;
        right_above =
            add_wrapping(right_above, static_cast<std::int64_t>(loud) - static_cast<std::int64_t>(moved_loud));

        const bool enough_loud = right_above >= loud_need;
        latched = latched && enough_loud;
        if (enough_loud && !latched && armed && left_below >= quiet_need) {
            std::int64_t slot = w.mi + j + 1;
            if (slot == c.span) slot = 0;
            w.armed = armed;
            w.latched = latched;
            hold_search(k, e, slot, ring, p, c, w, out);
            armed = w.armed;
            latched = w.latched;
        }
        armed = armed || e <= th_low;
        prev = e;
    };
    if constexpr (Chunked) {
        while (end - k >= kHoldChunk) {
            bool latched_after = false;
            double* const chunk_rw = rw + (k - first);
            double saved[kHoldChunk];
            const ChunkVotes cv = hold_chunk_votes(env + k, chunk_rw, rm + (k - first), th_high, th_low, saved);
            if (hold_chunk_is_plain(right_above, left_below, latched, armed, cv, c, latched_after)) {
                right_above = add_wrapping(right_above, cv.loud - cv.moved);
                left_below = add_wrapping(left_below, (kHoldChunk - cv.moved) - cv.oldest_quiet);
                latched = latched_after;
                armed = armed || cv.low != 0;
                prev = static_cast<double>(env[k + kHoldChunk - 1]);
                k += kHoldChunk;
            } else {
                // A search may run here: put the votes back and go sample by sample.
                for (std::int64_t i = 0; i < kHoldChunk; ++i) chunk_rw[i] = saved[i];
                for (const std::int64_t stop = k + kHoldChunk; k < stop; ++k) one(k);
            }
        }
    }
    for (; k < end; ++k) one(k);
    const std::int64_t len = end - first;
    w.prev = prev;
    w.armed = armed;
    w.latched = latched;
    w.left_below = left_below;
    w.right_above = right_above;
    w.wi += len;
    if (w.wi == c.span) w.wi = 0;
    w.mi += len;
    if (w.mi == c.span) w.mi = 0;
}

template <typename Sample, bool Chunked, typename EnvPtr, typename RingPtr>
inline void hold_all(EnvPtr env, std::int64_t n, const BlockParams& p, const HoldNeeds& c, RingPtr ring, HoldWork& w,
                     const BeatOutput& out) {
    std::int64_t k = 0;
    while (k < n) {
        std::int64_t end = n;
        if (end - k > c.span - w.wi) end = k + (c.span - w.wi);
        if (end - k > c.span - w.mi) end = k + (c.span - w.mi);
        hold_stretch<Sample, Chunked>(env, k, end, p, c, ring, w, out);
        k = end;
    }
}

template <typename Sample>
void hold_apart(const Sample* __restrict env, std::int64_t n, const BlockParams& p, const HoldNeeds& c,
                double* __restrict ring, HoldWork& w, const BeatOutput& out) {
    hold_all<Sample, true>(env, n, p, c, ring, w, out);
}
}  // namespace detail

// Onset of a loud stretch after a quiet one, over a ring of 2 * hold_n votes. The caller has checked
// hold_n >= 1, that ring holds at least 2 * hold_n votes and that 0 <= v.wi < 2 * hold_n.
// The ring may share memory with env (both caller buffers), so reads and writes keep their order.
template <typename Sample>
std::int64_t detect_hold_block(const Sample* env, std::int64_t n, const BlockParams& p, CarriedState& s,
                               std::int64_t hold_n, double* ring, VoteCounts& v, const BeatOutput& out) {
    const detail::HoldNeeds c{hold_n, 2 * hold_n, (hold_n + 1) / 2, (hold_n + 3) / 4};
    std::int64_t mi = v.wi + hold_n;
    if (mi >= c.span) mi -= c.span;
    detail::HoldWork w{s.prev, s.armed, s.has_last, s.last_s, v.wi, mi, v.left_below, v.right_above, v.latched, 0};
    const auto env_lo = reinterpret_cast<std::uintptr_t>(env);
    const auto env_hi = env_lo + static_cast<std::uintptr_t>(n) * sizeof(Sample);
    const auto ring_lo = reinterpret_cast<std::uintptr_t>(ring);
    const auto ring_hi = ring_lo + static_cast<std::uintptr_t>(c.span) * sizeof(double);
    if (env_hi <= ring_lo || ring_hi <= env_lo)
        detail::hold_apart<Sample>(env, n, p, c, ring, w, out);
    else
        detail::hold_all<Sample, false>(env, n, p, c, ring, w, out);
    s = CarriedState{w.prev, w.armed, w.has_last, w.last_s};
    v = VoteCounts{w.wi, w.left_below, w.right_above, w.latched};
    return w.out_n;
}

}  // namespace orvane::dsp
