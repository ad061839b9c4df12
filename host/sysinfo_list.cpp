// The host description's records: list helpers, record set-up and the
// summary, and the host report. The probes build on these; nothing here
// calls a probe.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/sysinfo.h"
#include "host/sysinfo_env.h"

namespace {

// Every list this works on has the next pointer as its first member.
struct list_node_t {
    list_node_t *next;
};

// Writes "core" for exactly one sharing core and "cores" otherwise; the logical count is printed
// without a singular form.
void print_sharing(const char *label, const sysinfo_cache_t &c)
{
    std::printf("%s: %d %s, %d logical\n", label, c.shared_cores,
                c.shared_cores == 1 ? "core" : "cores", c.shared_logical);
}

// The smallest cache, and the widest sharing of one instance.
void summary_add_cache(sysinfo_cache_t &to, const sysinfo_cache_t &from)
{
    // The summary starts with size INT32_MAX, so the first package sets it. Any package whose size
    // is 0 (unknown) brings the summary down to 0. Sharing takes the widest instance of any
    // package.
    if (from.size_kb < to.size_kb) to.size_kb = from.size_kb;
    if (from.shared_cores > to.shared_cores) to.shared_cores = from.shared_cores;
    if (from.shared_logical > to.shared_logical) to.shared_logical = from.shared_logical;
}

}  // namespace

// Nodes are released with std::free, so every node must come from malloc. A NULL head is an empty
// list and frees nothing.
void list_free(void *head)
{
    list_node_t *node = static_cast<list_node_t *>(head);
    while (node != nullptr) {
        list_node_t *next = node->next;
        std::free(node);
        node = next;
    }
}

// The head must not be NULL. The loop stops on the node whose next is NULL: for a probed list this
// is the summary record.
void *list_last(void *head)
{
    list_node_t *node = static_cast<list_node_t *>(head);
    while (node->next != nullptr) node = node->next;
    return node;
}

// Pushes the new record in front of head and returns it, so the newest package becomes the list's
// head. The cache levels start as 0 for llc, 1 for l1 and 2 for l2; every count starts at 0 until
// the probe fills it.
sysinfo_t *sysinfo_new_package(sysinfo_t *head, int package_id)
{
    sysinfo_t *r = static_cast<sysinfo_t *>(std::malloc(sizeof(sysinfo_t)));
    if (r == nullptr) return nullptr;
    r->next = head;
    r->masks = nullptr;
    r->from_cpuinfo = 0;
    r->package_id = package_id;
    r->cores = 0;
    r->logical = 0;
    r->threads_per_core = 0;
    r->features = 0;
    r->llc = sysinfo_cache_t{0, 0, 0, 0};
    r->l1 = sysinfo_cache_t{1, 0, 0, 0};
    r->l2 = sysinfo_cache_t{2, 0, 0, 0};
    r->allowed_cores = 0;
    r->allowed_logical = 0;
    std::memset(r->model_name, 0, sizeof r->model_name);
    std::memset(r->vendor_id, 0, sizeof r->vendor_id);
    return r;
}

sysinfo_t *sysinfo_new_summary()
{
    // Created with a NULL next, so the summary is always the tail that the package records are
    // pushed in front of.
    sysinfo_t *s = sysinfo_new_package(nullptr, -1);
    if (s == nullptr) return nullptr;
    // All bits start set because sysinfo_summary_add ANDs in each package's bits. A feature
    // survives only when every package has it.
    s->features = SYSINFO_CPUID | SYSINFO_SSE | SYSINFO_AVX | SYSINFO_HT;
    // INT32_MAX sizes let summary_add_cache take a minimum. If no package is ever added, they stay
    // INT32_MAX.
    s->llc = sysinfo_cache_t{0, INT32_MAX, 0, 0};
    s->l1 = sysinfo_cache_t{1, INT32_MAX, 0, 0};
    std::strcpy(s->model_name, "Kyvane Virtual CPU");
    std::strcpy(s->vendor_id, "TrueKyvane");
    return s;
}

void sysinfo_summary_add(sysinfo_t *summary, const sysinfo_t *r)
{
    // Cores and logical CPUs add up over packages, while threads per core takes the largest
    // package value. For example, packages with 2 and 1 threads per core give a summary of 2.
    summary->features &= r->features;
    summary->cores += r->cores;
    summary->logical += r->logical;
    if (r->threads_per_core > summary->threads_per_core)
        summary->threads_per_core = r->threads_per_core;
    summary_add_cache(summary->llc, r->llc);
    summary_add_cache(summary->l1, r->l1);
}

void sysinfo_print(const sysinfo_t *list)
{
    if (list == nullptr) return;
    // Only the first record is checked. It is a package record, which the cpuinfo probe marks with
    // from_cpuinfo = 1.
    if (list->from_cpuinfo == 1)
        std::printf("Using /proc/cpuinfo instead of Sysfs (some info may be inaccurate).\n\n");
    for (const sysinfo_t *r = list; r != nullptr; r = r->next) {
        std::printf("Processor             : %d\n", r->package_id);
        std::printf("Model name            : %s\n", r->model_name);
        std::printf("Vendor ID             : %s\n", r->vendor_id);
        std::printf("Cores in chip         : %d\n", r->cores);
        std::printf("Hardware threads/core : %d\n", r->threads_per_core);
        std::printf("Logical cores         : %d\n", r->logical);
        std::printf("Cache size            : %d KB\n", r->llc.size_kb);
        print_sharing("Cache shared by       ", r->llc);
        // L1 lines are skipped when the last level found is itself level 1. The cpuinfo probe and
        // the summary keep llc level 0, so they always print L1.
        if (r->llc.level != r->l1.level) {
            std::printf("L1 cache size         : %d KB\n", r->l1.size_kb);
            print_sharing("L1 shared by          ", r->l1);
        }
        std::printf("Features              :");
        if (r->features & SYSINFO_SSE) std::printf(" sse");
        if (r->features & SYSINFO_AVX) std::printf(" avx");
        if (r->features & SYSINFO_HT) std::printf(" ht");
        std::printf("\n\n");
    }
}
