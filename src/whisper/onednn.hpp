#pragma once
// What the products on oneDNN share: the one CPU engine and execution on the calling
// thread with that thread's own scratch memory (so that products run from several
// threads at once never share any).

#include <unordered_map>

#include <oneapi/dnnl/dnnl.hpp>

namespace sotto::whisper::onednn {

const dnnl::engine& engine();

// Runs `primitive` (created with scratchpad_mode::user, `scratchpad` its scratchpad
// descriptor) on the calling thread and waits for it.
void execute(const dnnl::primitive& primitive, const dnnl::memory::desc& scratchpad,
             std::unordered_map<int, dnnl::memory> args);

}  // namespace sotto::whisper::onednn
