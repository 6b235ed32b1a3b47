// The matrix products, attention and the thread budget against plain double-precision
// arithmetic.

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "whisper/linear.hpp"

namespace sotto::whisper {
namespace {

std::vector<float> gaussian(std::size_t n, unsigned seed, float sigma = 1.0f, float outlier = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = dist(rng) * (i % 97 == 13 ? outlier : 1.0f);
    return v;
}

// Activations whose rows differ in size by up to a thousandfold, with one row of
// zeros: a scale shared by all rows would wipe out the small rows. Every 97th value
// is five times larger: transformer activations carry such outliers, and they set
// the range that int8 quantisation must cover (at eight times, int8 is up to 3.1 % off).
std::vector<float> activations(int rows, int in, unsigned seed) {
    auto x = gaussian(static_cast<std::size_t>(rows) * in, seed, 1.0f, 5.0f);
    const float sizes[] = {1.0f, 30.0f, 0.03f};
    for (int r = 0; r < rows; ++r) {
        const float size = rows > 2 && r == rows / 2 ? 0.0f : sizes[r % 3];
        for (int i = 0; i < in; ++i) x[static_cast<std::size_t>(r) * in + i] *= size;
    }
    return x;
}

std::vector<double> reference_linear(const std::vector<float>& x, const std::vector<float>& w,
                                     const std::vector<float>& b, int rows, int in, int out) {
    std::vector<double> y(static_cast<std::size_t>(rows) * out);
    for (int r = 0; r < rows; ++r)
        for (int o = 0; o < out; ++o) {
            double sum = b.empty() ? 0.0 : b[o];
            const float* xr = &x[static_cast<std::size_t>(r) * in];
            const float* wo = &w[static_cast<std::size_t>(o) * in];
            for (int i = 0; i < in; ++i) sum += static_cast<double>(xr[i]) * wo[i];
            y[static_cast<std::size_t>(r) * out + o] = sum;
        }
    return y;
}

// The error of each row relative to that row's size, as the root mean square over
// the rows (exactness demanded for a row that should be zero): rows of different
// size count alike.
double row_error(const float* got, const double* want, int rows, int cols) {
    double total = 0.0;
    for (int r = 0; r < rows; ++r) {
        double err = 0.0, size = 0.0;
        for (int c = 0; c < cols; ++c) {
            const double g = got[static_cast<std::size_t>(r) * cols + c];
            const double w = want[static_cast<std::size_t>(r) * cols + c];
            err += (g - w) * (g - w);
            size += w * w;
        }
        total += err / std::max(size, 1e-300);
    }
    return std::sqrt(total / rows);
}

// Twice to twenty times what was measured on these fixtures (f32 5e-7, bf16 2.4e-3,
// int8 1.0e-2 to 2.3e-2).
double tolerance(Precision p) {
    switch (p) {
    case Precision::F32: return 1e-5;
    case Precision::BF16: return 5e-3;
    case Precision::Int8: return 3e-2;
    }
    return 0;
}

class LinearTest : public ::testing::TestWithParam<Precision> {
protected:
    void SetUp() override {
        if (!precision_supported(GetParam())) GTEST_SKIP() << precision_name(GetParam()) << " not native here";
        omp_set_num_threads(2);
    }
};

// One layer serves every row count: its weights are laid out once, for all of them.
struct LayerCase {
    int in, out;
    bool bias;
    std::vector<int> rows;
};
const LayerCase kLayers[] = {
    {384, 384, true, {1, 3, 17, 1500}},  // attention projection, decoder step to encoder window
    {513, 77, true, {1, 3, 17, 1500}},   // widths no kernel blocks evenly
    {1536, 384, false, {1, 16}},         // MLP output: long sums
    {384, 51865, false, {1, 4}},         // vocabulary projection
    {1, 1, true, {1, 2}},
};

TEST_P(LinearTest, MatchesReferenceForEveryRowCountWithAndWithoutAccumulation) {
    const Precision p = GetParam();
    for (const auto& layer : kLayers) {
        SCOPED_TRACE(::testing::Message() << layer.in << "->" << layer.out << (layer.bias ? " with bias" : ""));
        const auto w = gaussian(static_cast<std::size_t>(layer.in) * layer.out, 1, 0.05f);
        const auto b = layer.bias ? gaussian(static_cast<std::size_t>(layer.out), 2) : std::vector<float>{};
        const auto linear = Linear::create(w, b, layer.in, layer.out, p);
        EXPECT_EQ(linear.in(), layer.in);
        EXPECT_EQ(linear.out(), layer.out);
        EXPECT_EQ(linear.precision(), p);
        EXPECT_GT(linear.weight_bytes(), 0u);
        for (int rows : layer.rows) {
            SCOPED_TRACE(::testing::Message() << rows << " rows");
            const auto x = activations(rows, layer.in, 3 + rows);
            const auto want = reference_linear(x, w, b, rows, layer.in, layer.out);
            const std::size_t n = static_cast<std::size_t>(rows) * layer.out;

            std::vector<float> y(n, NAN);  // every output must be written
            linear.forward(x.data(), rows, y.data());
            EXPECT_LE(row_error(y.data(), want.data(), rows, layer.out), tolerance(p));

            const auto residual = gaussian(n, 4);
            std::vector<double> want_sum(n);
            for (std::size_t i = 0; i < n; ++i) want_sum[i] = want[i] + residual[i];
            y = residual;
            linear.forward(x.data(), rows, y.data(), true);
            EXPECT_LE(row_error(y.data(), want_sum.data(), rows, layer.out), tolerance(p));
        }
    }
}

TEST_P(LinearTest, ReducedPrecisionShrinksTheWeights) {
    const auto w = gaussian(64 * 256, 1);
    const auto linear = Linear::create(w, {}, 64, 256, GetParam());
    const std::size_t per_weight = GetParam() == Precision::F32 ? 4 : GetParam() == Precision::BF16 ? 2 : 1;
    EXPECT_GE(linear.weight_bytes(), per_weight * w.size());
    EXPECT_LT(linear.weight_bytes(), per_weight * w.size() * 5 / 4);
}

// Several sessions run one shared layer at once (each under its own team), every
// row count new to the layer, so the first calls also race to build its products.
TEST_P(LinearTest, ConcurrentCallersGetTheSameResultsAsOne) {
    constexpr int kIn = 384, kOut = 200, kThreads = 4, kRounds = 8;
    const int rows_of[kThreads] = {1, 3, 17, 64};
    const auto w = gaussian(static_cast<std::size_t>(kIn) * kOut, 1, 0.05f);
    const auto b = gaussian(kOut, 2);
    std::vector<std::vector<float>> x, expected;
    {
        const auto single = Linear::create(w, b, kIn, kOut, GetParam());
        for (int rows : rows_of) {
            x.push_back(activations(rows, kIn, 5 + rows));
            expected.emplace_back(static_cast<std::size_t>(rows) * kOut);
            single.forward(x.back().data(), rows, expected.back().data());
        }
    }
    const auto shared = Linear::create(w, b, kIn, kOut, GetParam());
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            omp_set_num_threads(2);
            std::vector<float> y(expected[t].size());
            for (int round = 0; round < kRounds; ++round) {
                shared.forward(x[t].data(), rows_of[t], y.data());
                if (y != expected[t]) ++mismatches;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Precisions, LinearTest,
                         ::testing::Values(Precision::F32, Precision::BF16, Precision::Int8),
                         [](const auto& info) { return std::string(precision_name(info.param)); });

// bf16 keeps 7 fraction bits: activations and weights alike are rounded to the
// nearest (ties to even), not cut, which would pull every product towards zero.
TEST(Linear, Bf16RoundsToNearestEven) {
    if (!precision_supported(Precision::BF16)) GTEST_SKIP() << "bf16 not native here";
    const float step = std::ldexp(1.0f, -7);
    const struct {
        float value, rounded;
    } cases[] = {
        {1 + step * 0.75f, 1 + step},      // above half a step: up
        {1 + step * 0.25f, 1},             // below half a step: down
        {1 + step * 0.5f, 1},              // tie, 1 is even: down
        {1 + step * 1.5f, 1 + 2 * step},   // tie, 1 + step is odd: up
        {-(1 + step * 0.75f), -(1 + step)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const float one = 1.0f;
        float y = 0;
        Linear::create({&one, 1}, {}, 1, 1, Precision::BF16).forward(&c.value, 1, &y);
        EXPECT_EQ(y, c.rounded) << "activation";
        Linear::create({&c.value, 1}, {}, 1, 1, Precision::BF16).forward(&one, 1, &y);
        EXPECT_EQ(y, c.rounded) << "weight";
    }
}

TEST(Precision, BestIsSupportedAndNamed) {
    EXPECT_TRUE(precision_supported(Precision::F32));
    EXPECT_TRUE(precision_supported(best_precision()));
    EXPECT_STREQ(precision_name(Precision::F32), "f32");
    EXPECT_STREQ(precision_name(Precision::BF16), "bf16");
    EXPECT_STREQ(precision_name(Precision::Int8), "int8");
}

// --- attention ---

struct AttentionCase {
    const char* what;
    int q_rows, kv_rows, heads, head_dim, causal_past;
    float size;  // of q and k: large values overflow a softmax that skips the max
};
const AttentionCase kAttention[] = {
    {"encoder self-attention", 120, 120, 6, 64, -1, 1.0f},
    {"cross-attention over a 30 s window", 3, 1500, 6, 64, -1, 1.0f},
    {"one decoding step over its cache", 1, 37, 6, 64, 36, 1.0f},
    {"prompt after a cache", 5, 12, 2, 64, 7, 1.0f},
    {"prompt with no cache", 4, 4, 3, 16, 0, 1.0f},
    {"odd sizes", 7, 13, 5, 24, -1, 1.0f},
    {"large scores", 9, 40, 4, 64, -1, 40.0f},
    {"large scores, causal", 9, 9, 4, 64, 0, 40.0f},
};

// q, k, v and out each sit in a wider buffer (a fused projection's output), so the
// strides differ from the width; what lies between the rows must stay untouched.
TEST(Attention, MatchesReference) {
    omp_set_num_threads(2);
    for (const auto& c : kAttention) {
        SCOPED_TRACE(c.what);
        const int width = c.heads * c.head_dim;
        const std::size_t q_stride = 3 * width, kv_stride = 2 * width + 8, out_stride = width + 5;
        auto q = gaussian(c.q_rows * q_stride, 11, c.size);
        auto kv = gaussian(c.kv_rows * kv_stride, 12, c.size);
        const float* k = kv.data();
        const float* v = kv.data() + width;
        std::vector<float> out(c.q_rows * out_stride, 7.0f);
        std::vector<float> scratch(static_cast<std::size_t>(c.heads) * c.q_rows * c.kv_rows, NAN);
        attention(q.data(), q_stride, k, v, kv_stride, c.q_rows, c.kv_rows, c.heads, c.head_dim, c.causal_past,
                  out.data(), out_stride, scratch.data());

        std::vector<double> want(static_cast<std::size_t>(c.q_rows) * width);
        for (int h = 0; h < c.heads; ++h)
            for (int i = 0; i < c.q_rows; ++i) {
                const int seen = c.causal_past < 0 ? c.kv_rows : std::min(c.kv_rows, c.causal_past + i + 1);
                std::vector<double> s(seen);
                for (int j = 0; j < seen; ++j) {
                    double dot = 0;
                    for (int d = 0; d < c.head_dim; ++d)
                        dot += double(q[i * q_stride + h * c.head_dim + d]) * k[j * kv_stride + h * c.head_dim + d];
                    s[j] = dot / std::sqrt(double(c.head_dim));
                }
                const double peak = *std::max_element(s.begin(), s.end());
                double sum = 0;
                for (double& e : s) sum += (e = std::exp(e - peak));
                for (int d = 0; d < c.head_dim; ++d) {
                    double o = 0;
                    for (int j = 0; j < seen; ++j) o += s[j] / sum * v[j * kv_stride + h * c.head_dim + d];
                    want[static_cast<std::size_t>(i) * width + h * c.head_dim + d] = o;
                }
            }
        std::vector<float> got(want.size());
        for (int i = 0; i < c.q_rows; ++i) {
            std::copy_n(&out[i * out_stride], width, &got[static_cast<std::size_t>(i) * width]);
            for (std::size_t gap = width; gap < out_stride; ++gap) EXPECT_EQ(out[i * out_stride + gap], 7.0f);
        }
        EXPECT_LE(row_error(got.data(), want.data(), c.q_rows, width), 1e-5);
    }
}

// --- the thread budget ---

TEST(ComputeBudget, DefaultsToTheUsableCores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const ComputeBudget budget(0);
    EXPECT_GE(budget.threads(), 1);
    EXPECT_LE(budget.threads(), CPU_COUNT(&set));
    EXPECT_EQ(ComputeBudget(3).threads(), 3);
}

TEST(ComputeBudget, OneHolderAtATimeAndItsTeamIsTheBudget) {
    constexpr int kThreads = 8, kRounds = 40;
    ComputeBudget budget(2);
    std::atomic<int> holders{0}, most{0}, wrong_team{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            omp_set_num_threads(7);
            for (int round = 0; round < kRounds; ++round) {
                auto slot = budget.acquire();
                const int now = ++holders;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                if (omp_get_max_threads() != budget.threads()) ++wrong_team;
                std::this_thread::yield();  // give another thread the chance to slip in
                --holders;
                ++done;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(wrong_team.load(), 0);
    EXPECT_EQ(done.load(), kThreads * kRounds);
}

// A moved slot is released once: a second release would skip a waiter's turn and
// leave it blocked for ever.
TEST(ComputeBudget, MovedSlotReleasesOnce) {
    ComputeBudget budget(1);
    {
        auto first = budget.acquire();
        auto moved = std::move(first);
    }
    auto later = std::async(std::launch::async, [&] {
        { auto a = budget.acquire(); }
        { auto b = budget.acquire(); }
    });
    EXPECT_EQ(later.wait_for(std::chrono::seconds(10 * SOTTO_TEST_SLOWDOWN)), std::future_status::ready);
}

}  // namespace
}  // namespace sotto::whisper
