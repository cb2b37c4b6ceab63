// Linked into the test builds of the helper tool in sanitizer trees only.
// The tool itself is the product's: it sets every resource limit it always
// sets, and these two pieces let a sanitized build live with them.
#include <sys/prctl.h>
#include <sys/resource.h>

// The sanitizers' shadow memory and allocator do not fit the tool's data
// limit: the tool still asks for it, and the test build lifts the soft limit
// to the hard one as it goes to the kernel. The sanitizers' runtime calls it
// too, before it has set itself up: nothing here may be instrumented.
extern "C" __attribute__((no_sanitize("address", "undefined"))) int setrlimit(__rlimit_resource_t resource, const struct rlimit *limits) noexcept {
    if (resource != RLIMIT_DATA) return prlimit(0, (__rlimit_resource)resource, limits, nullptr);
    struct rlimit lifted = *limits;
    lifted.rlim_cur = lifted.rlim_max;
    return prlimit(0, RLIMIT_DATA, &lifted, nullptr);
}

// The leak checker cannot inspect a process the kernel keeps from being
// traced (set-user-ID, or one whose user ids changed, as the privileged
// instance's do) and would turn every exit status into its own failure.
extern "C" int __lsan_is_turned_off() { return prctl(PR_GET_DUMPABLE) != 1; }
