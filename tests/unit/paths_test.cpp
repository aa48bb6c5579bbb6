// Path values that need no directory on disk: the data directory with a
// subdirectory, its cache, and the fixed component paths. (The start-up
// computation creates directories under /var/zolt, so it is tested inside the
// sandbox, in the integration tests.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/paths.h"
#include "utils/system.h"
#include "utils/system_info.h"

namespace {

using ZOLT::Files;
using ZOLT::sPath;

class Paths : public testing::Test {
 protected:
  void SetUp() override {
    for (const u_string& a : System.Args()) saved_args_.push_back(a.str());
    zolt::reset_paths_for_test();
    zolt::reset_android_cache_for_test();
    // on an Android machine the data directory would live next to the
    // executable, and finding it would create directories
    if (HAL_IsAndroid()) GTEST_SKIP() << "this machine looks like Android";
  }
  void TearDown() override {
    set_args(saved_args_);
    zolt::reset_paths_for_test();
    zolt::reset_android_cache_for_test();
  }
  static void set_args(std::vector<std::string> words) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    System.SetArgs(static_cast<int>(argv.size()), argv.data());
  }

 private:
  std::vector<std::string> saved_args_;
};

TEST_F(Paths, DataDirectoryWithASubdirectoryAlwaysGainsASeparator) {
  const struct {
    const char* subdir;
    const char* path;
  } cases[] = {
      {nullptr, "/var/zolt/.data/"},
      {"fotos/", "/var/zolt/.data/fotos//"},
      {"gatrel", "/var/zolt/.data/gatrel/"},
      {"", "/var/zolt/.data//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.path, sPath::GetAllUsersDataPath(c.subdir).str());
  }
  EXPECT_EQ("/var/zolt/.data/", sPath::GetAllUsersDataPath().str());
}

TEST_F(Paths, DataDirectoryIsDecidedOnceEvenWhenTheAndroidTestWouldChange) {
  EXPECT_EQ("/var/zolt/.data/", sPath::GetAllUsersDataPath().str());
  set_args({"zolt-wd", "RUNNING_IN_ANDROID"});
  zolt::reset_android_cache_for_test();
  ASSERT_TRUE(HAL_IsAndroid());
  EXPECT_EQ("/var/zolt/.data/", sPath::GetAllUsersDataPath().str());
  EXPECT_EQ("/var/zolt/.data/fotos//", sPath::GetAllUsersDataPath("fotos/").str());
}

TEST_F(Paths, ComponentPathsAreFixedConstructions) {
  const struct {
    u_string value;
    const char* expected;
  } cases[] = {
      {Files::GATREL_ConfigFileName(), "/var/zolt/.data/gatrel-config.ini"},
      {Files::UPDATE_BinPath(), "/opt/BraskTecnologia/app/update/bin/"},
      {Files::UPDATE_BinPath("zolt-update.exe"),
       "/opt/BraskTecnologia/app/update/bin/zolt-update.exe"},
      {Files::ZOLTCS_BinPath(nullptr), "/opt/BraskTecnologia/app/zolt-cs/bin/"},
      {Files::ZOLTCS_BinPath("zolt-cs.exe"), "/opt/BraskTecnologia/app/zolt-cs/bin/zolt-cs.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.value.str());
}

}  // namespace
