#pragma once
// The matrix products of the model, on oneDNN: linear layers whose weights are
// converted once at load into the kernels' layout and precision and then shared
// read-only by every session, the attention products, and the one thread budget
// every session's compute runs under.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace sotto::whisper {

enum class Precision { F32, BF16, Int8 };

const char* precision_name(Precision p);  // "f32", "bf16", "int8"
// The fastest precision this CPU runs natively (int8 with VNNI, else bf16 with
// AVX-512 BF16, else f32).
Precision best_precision();
// Whether `p` runs natively on this CPU (f32 always does).
bool precision_supported(Precision p);

// The compute threads of the whole process. Every product runs inside a Slot; at
// most one slot is held at a time, and the holder's products use threads() threads,
// so any number of sessions never run more than threads() compute threads.
// Slots are granted in the order they were asked for.
class ComputeBudget {
public:
    explicit ComputeBudget(int threads);  // <= 0: the cores this process may use
    ~ComputeBudget();
    ComputeBudget(const ComputeBudget&) = delete;
    ComputeBudget& operator=(const ComputeBudget&) = delete;
    int threads() const;

    class Slot {
    public:
        Slot(Slot&&) noexcept;
        Slot& operator=(Slot&&) = delete;
        ~Slot();
    private:
        friend class ComputeBudget;
        explicit Slot(ComputeBudget* owner) : owner_(owner) {}
        ComputeBudget* owner_;
    };
    // Blocks until the slot is free. The calling thread's products use threads()
    // threads while it holds it.
    Slot acquire();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// y = x · Wᵀ + b, the layout of PyTorch's nn.Linear. Immutable; forward() may be
// called from several threads at once.
class Linear {
public:
    // `weight` is [out][in] row-major, `bias` is [out] or empty. Int8 uses per-output
    // channel weight scales and activations quantised at run time; BF16 keeps
    // activations in bf16 for the product and accumulates in f32.
    static Linear create(std::span<const float> weight, std::span<const float> bias, int in, int out,
                         Precision precision);
    Linear();
    ~Linear();
    Linear(Linear&&) noexcept;
    Linear& operator=(Linear&&) noexcept;

    // x is [rows][in] (row stride `in`), y is [rows][out]. With `accumulate`, the
    // result is added to what y holds (a residual connection).
    void forward(const float* x, int rows, float* y, bool accumulate = false) const;

    int in() const;
    int out() const;
    Precision precision() const;
    std::size_t weight_bytes() const;  // memory held by the converted weights

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

// Multi-head scaled dot-product attention in f32. q is [q_rows][heads*head_dim] with
// row stride q_stride; k and v are [kv_rows][heads*head_dim] with row stride
// kv_stride; out is [q_rows][heads*head_dim] with row stride out_stride. Scores are
// scaled by 1/sqrt(head_dim). With causal_past >= 0, query row i sees key rows
// 0 .. causal_past + i only (decoder self-attention with a cache of causal_past
// rows); with -1 every key row. `scratch` holds at least heads*q_rows*kv_rows floats.
void attention(const float* q, std::size_t q_stride, const float* k, const float* v, std::size_t kv_stride,
               int q_rows, int kv_rows, int heads, int head_dim, int causal_past, float* out,
               std::size_t out_stride, float* scratch);

}  // namespace sotto::whisper
