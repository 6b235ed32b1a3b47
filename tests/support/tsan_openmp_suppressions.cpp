// Under ThreadSanitizer: Debian's libgomp (the OpenMP runtime under oneDNN and our
// own element-wise passes) is built without instrumentation. It starts a team's
// threads and ends each parallel region with its own futexes and atomics, which
// TSan cannot see, so every buffer that one thread fills before a product and the
// team reads inside it (or that the team writes and the caller reads after) is
// reported as a race. Reports whose stacks pass through libgomp or oneDNN (also
// uninstrumented, and run only inside those regions) are suppressed; our own code
// outside parallel regions stays checked. Compiled into the tests that run
// products on more than one thread.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libgomp.so.1\n"
           "race:libdnnl.so.2\n";
}
