// The systemd unit that `make install` installs: systemd's own checker accepts it, with the
// installed binary's path taken by the one built here.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e_harness.h"

namespace e2e {
namespace {

TEST(ServiceUnit, SystemdAcceptsTheUnit) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    std::ifstream in(MIRLTS_SERVICE_UNIT);
    ASSERT_TRUE(in) << MIRLTS_SERVICE_UNIT;
    std::stringstream text;
    text << in.rdbuf();
    std::string unit = text.str();
    std::string installed = MIRLTS_INSTALLED_HOST;
    size_t at = unit.find("ExecStart=" + installed + " ");
    ASSERT_NE(at, std::string::npos) << unit;
    EXPECT_THAT(unit, ::testing::HasSubstr("--backend linux --listen /run/mirlts/host.sock\n"));
    EXPECT_THAT(unit, ::testing::HasSubstr("\nRuntimeDirectory=mirlts mirlts-host\n"));
    unit.replace(at + 10, installed.size(), MIRLTS_HOST_BIN);
    TempDir dir;
    write_file(dir.file("mirlts-host.service"), unit);
    Child verify("/bin/sh", {"-c", "systemd-analyze verify --man=no '" + dir.file("mirlts-host.service") + "' 2>&1"});
    EXPECT_EQ(verify.finish(), 0) << verify.output;
    EXPECT_EQ(verify.output, "");
}

// systemd's own rating of what the service could do if it went wrong: at most 4.0 ("OK").
TEST(ServiceUnit, ExposureIsAtMostFour) {
    if (std::system("systemd-analyze security --help 2>/dev/null | grep -q -- --offline") != 0)
        GTEST_SKIP() << "this systemd-analyze has no --offline (systemd 250 or later)";
    TempDir dir;
    std::string unit = dir.file("mirlts-host.service");
    std::filesystem::copy_file(MIRLTS_SERVICE_UNIT, unit);
    Child rate("/bin/sh", {"-c", "systemd-analyze security --offline=true --no-pager '" + unit + "' 2>&1"});
    rate.finish();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(rate.output, m, std::regex("Overall exposure level for mirlts-host.service: ([0-9.]+)")))
        << rate.output;
    EXPECT_LE(std::stod(m[1].str()), 4.0) << rate.output;
}

}  // namespace
}  // namespace e2e
