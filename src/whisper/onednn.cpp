#include "whisper/onednn.hpp"

#include <utility>

namespace sotto::whisper::onednn {

const dnnl::engine& engine() {
    static const dnnl::engine cpu(dnnl::engine::kind::cpu, 0);
    return cpu;
}

void execute(const dnnl::primitive& primitive, const dnnl::memory::desc& scratchpad,
             std::unordered_map<int, dnnl::memory> args) {
    // A CPU stream is only a handle: one per thread, and a scratch buffer that grows
    // to the largest product the thread has run.
    thread_local dnnl::stream stream(engine());
    thread_local dnnl::memory scratch;
    thread_local std::size_t scratch_bytes = 0;
    const std::size_t need = scratchpad.get_size();
    if (need > 0) {
        if (need > scratch_bytes) {
            scratch = dnnl::memory(dnnl::memory::desc({static_cast<dnnl::memory::dim>(need)},
                                                      dnnl::memory::data_type::u8, dnnl::memory::format_tag::a),
                                   engine());
            scratch_bytes = need;
        }
        args.emplace(DNNL_ARG_SCRATCHPAD, dnnl::memory(scratchpad, engine(), scratch.get_data_handle()));
    }
    primitive.execute(stream, args);
    stream.wait();
}

}  // namespace sotto::whisper::onednn
