// The memory limit of this process's control group: on a cluster node the
// batch system gives each job one, below the machine's RAM, and the kernel
// ends a job that goes past it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "host/memory_figures.h"

namespace {

// Reads a small kernel file whole; false when it cannot be opened or read.
bool read_file(const std::string &path, std::string &out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > (size_t{1} << 22)) {  // no file of this kind is that long
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool has_token(const std::string &list, const char *token)
{
    for (const std::string &t : split(list, ','))
        if (t == token) return true;
    return false;
}

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A limit file: a byte count, or "max" (no limit, then 0).
uint64_t limit_value(const std::string &text)
{
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return 0;
    errno = 0;
    const unsigned long long v = std::strtoull(t.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : static_cast<uint64_t>(v);
}

// cgroup2, or the v1 hierarchy of the memory controller.
struct hierarchy_t {
    std::string mount_root;  // the group the mount shows at its mount point
    std::string mount_point;
    std::string group;       // this process's group in the hierarchy
};

// The first cgroup2 mount and the first v1 mount with the memory controller.
void find_mounts(const std::string &mountinfo, hierarchy_t &v2, hierarchy_t &v1)
{
    for (const std::string &line : split(mountinfo, '\n')) {
        const std::vector<std::string> f = split(line, ' ');
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 3 >= f.size()) continue;  // type, source and options follow
        const std::string &type = f[dash + 1];
        hierarchy_t *h = nullptr;
        if (type == "cgroup2")
            h = &v2;
        else if (type == "cgroup" && has_token(f[dash + 3], "memory"))
            h = &v1;
        if (h == nullptr || !h->mount_point.empty()) continue;
        h->mount_root = unescape(f[3]);
        h->mount_point = unescape(f[4]);
    }
}

// The groups of /proc/self/cgroup: "0::path" (v2), "N:controllers:path" (v1).
void find_groups(const std::string &cgroup, hierarchy_t &v2, hierarchy_t &v1)
{
    for (const std::string &line : split(cgroup, '\n')) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty())
            v2.group = line.substr(b + 1);
        else if (has_token(controllers, "memory"))
            v1.group = line.substr(b + 1);
    }
}

// The lowest limit from the process's group up to the mount point; a
// group's limit holds for all below it. 0 when none is set.
uint64_t lowest_limit(const std::string &root, const hierarchy_t &h, const char *file)
{
    if (h.mount_point.empty() || h.group.empty() || h.group[0] != '/') return 0;
    std::string rel;  // the group below the mount point
    if (h.mount_root == "/")
        rel = h.group;
    else if (h.group.compare(0, h.mount_root.size(), h.mount_root) == 0 &&
             (h.group.size() == h.mount_root.size() || h.group[h.mount_root.size()] == '/'))
        rel = h.group.substr(h.mount_root.size());
    // A group outside the mount's view (another namespace): only the mount
    // point's own group can be read.
    if (rel.find("/..") != std::string::npos) rel.clear();
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    uint64_t lowest = 0;
    for (;;) {
        std::string text;
        if (read_file(root + h.mount_point + rel + "/" + file, text)) {
            const uint64_t v = limit_value(text);
            if (v != 0 && (lowest == 0 || v < lowest)) lowest = v;
        }
        if (rel.empty()) return lowest;
        rel.erase(rel.rfind('/'));
    }
}

}  // namespace

uint64_t sysinfo_memory_limit_under(const char *root)
{
    try {
        const std::string r = root;
        std::string mountinfo, cgroup;
        if (!read_file(r + "/proc/self/mountinfo", mountinfo) || !read_file(r + "/proc/self/cgroup", cgroup))
            return 0;
        hierarchy_t v2, v1;
        find_mounts(mountinfo, v2, v1);
        find_groups(cgroup, v2, v1);
        const uint64_t a = lowest_limit(r, v2, "memory.max");
        const uint64_t b = lowest_limit(r, v1, "memory.limit_in_bytes");
        return a == 0 ? b : (b == 0 || a < b ? a : b);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

static uint64_t usable_ram_now()
{
    const uint64_t ram = sysinfo_total_ram();
    const uint64_t limit = sysinfo_memory_limit_under("");
    return limit != 0 && (ram == 0 || limit < ram) ? limit : ram;
}

// Found once per process: the buffers' plan and the progress line's total
// then agree, and the control-group files are parsed only once.
uint64_t sysinfo_usable_ram()
{
    static const uint64_t usable = usable_ram_now();
    return usable;
}
