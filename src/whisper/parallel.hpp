#pragma once
// Our own element-wise passes over rows, run by the calling thread's OpenMP team.
//
// Under ThreadSanitizer the team's start and end are invisible (Debian's libgomp
// is not instrumented), so every row the caller filled and a team thread read
// would be reported as a race, each report costing TSan long enough that a test
// ran for many minutes. The edges libgomp makes are told to TSan here instead,
// so the passes stay checked like the rest of the code.

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace sotto::whisper {

namespace detail {
inline void happens_before(void* edge) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(edge);
#else
    (void)edge;
#endif
}
inline void happens_after(void* edge) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(edge);
#else
    (void)edge;
#endif
}
}  // namespace detail

// body(r) for r in [0, rows): by the team when `team`, else on the calling thread.
template <typename Body>
void for_rows(int rows, bool team, const Body& body) {
    if (!team) {
        for (int r = 0; r < rows; ++r) body(r);
        return;
    }
    char edge = 0;  // only its address is used, as TSan's token for the region
    detail::happens_before(&edge);
#pragma omp parallel
    {
        detail::happens_after(&edge);
#pragma omp for schedule(static)
        for (int r = 0; r < rows; ++r) body(r);
        detail::happens_before(&edge);
    }
    detail::happens_after(&edge);
}

}  // namespace sotto::whisper
