// What a newcomer meets before the first build. tools/install_deps.sh: the
// build's set leaves the tests' packages alone, and an ordinary user with
// something missing is told what and how to install it instead of meeting
// the package manager's lock file. The package database and apt-get are stand-ins on PATH, so the
// machine's own packages do not matter and nothing is installed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/driver/e2e_util.h"

namespace {

// dpkg-query reports every package installed but those in FAKE_MISSING;
// apt-get only records how it was called.
const char fake_dpkg_query[] =
    "#!/bin/sh\n"
    "for a; do p=$a; done\n"
    "case \" $FAKE_MISSING \" in *\" $p \"*) exit 1;; esac\n"
    "printf 'install ok installed'\n";
const char fake_apt_get[] = "#!/bin/sh\necho \"$*\" >> \"$APT_LOG\"\n";

void write_file(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(InstallDeps, NamesWhatIsMissingOrInstallsItAsRoot)
{
    const bool root = geteuid() == 0;
    struct {
        const char *set, *missing;
        bool as_root;
        int status;
        const char *told;    // on standard error, "" for nothing
        const char *apt;     // apt-get's calls, "" for none
    } cases[] = {
        {"build", "libfftw3-dev", false, 1,
         "Missing Debian packages: libfftw3-dev\nInstall them as root, then run this again:\n"
         "    apt-get update && apt-get install -y --no-install-recommends libfftw3-dev\n",
         ""},
        {"test", "libgtest-dev clang", false, 1,
         "Missing Debian packages: libgtest-dev clang\nInstall them as root, then run this again:\n"
         "    apt-get update && apt-get install -y libgtest-dev clang\n",
         ""},
        // The example needs no test tool.
        {"build", "libgtest-dev python3-mrcfile clang", false, 0, "", ""},
        {"test", "", false, 0, "", ""},
        {"build", "cmake", true, 0, "", "update -qq\ninstall -y -qq --no-install-recommends cmake\n"},
        {"test", "python3-mrcfile", true, 0, "", "update -qq\ninstall -y -qq python3-mrcfile\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.set) + " missing [" + c.missing + "]" + (c.as_root ? " as root" : ""));
        if (c.as_root && !root)
            continue;
        scratch_dir_t dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
        // A copy: the source tree may be closed to the ordinary user.
        write_file(dir.file("install_deps.sh"), read_file(std::string(KYVANE_SOURCE_DIR) + "/tools/install_deps.sh"),
                   0755);
        write_file(dir.file("dpkg-query"), fake_dpkg_query, 0755);
        write_file(dir.file("apt-get"), fake_apt_get, 0755);
        run_options_t options;
        options.env = {"PATH=" + dir.path + ":/usr/bin:/bin", std::string("FAKE_MISSING=") + c.missing,
                       "APT_LOG=" + dir.file("apt.log")};
        if (!c.as_root && root)
            options.uid = options.gid = 65534;
        const run_result_t r = run_binary_with("/bin/sh", {dir.file("install_deps.sh"), c.set}, options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.told);
        EXPECT_EQ(read_file(dir.file("apt.log")), c.apt);
    }
}

// Without GoogleTest the configure still makes the program's build and says
// that the tests are off.
TEST(InstallDeps, ConfigureWithoutGoogleTest)
{
    scratch_dir_t dir;
    const run_result_t r = run_binary("/usr/bin/cmake",
                                      {"-S", KYVANE_SOURCE_DIR, "-B", dir.file("build"), "-G", "Ninja",
                                       "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("GoogleTest was not found: the tests are off; the program builds."), std::string::npos)
        << r.err;
    const std::string ninja = read_file(dir.file("build/build.ninja"));
    EXPECT_NE(ninja.find("build kyvane:"), std::string::npos);
    EXPECT_EQ(ninja.find("test_driver"), std::string::npos);
}

}  // namespace
