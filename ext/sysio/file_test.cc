/*
 * Exercises the file helpers on real files, directories, links and a FIFO made under the test
 * temporary directory. Error texts are compared in full, so a change of wording or of the order of
 * checks shows up here. The opener and the asset variable belong to the whole process, so tests
 * that change them put them back at the end.
 */
#include "ext/sysio/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace norrix::sysio {
namespace {

TEST(FileTest, ReadsWholeFilesAndRefusesSpecialOnes) {
  std::string path = ::testing::TempDir() + "/norrix-sysio-test.txt";
  // Larger than the 65536-byte chunk, so the content has to be joined from more than one read.
  std::string content(100000, 'x');
  // The temporary stream closes at the end of this statement, which flushes the data before it is
  // read back.
  std::ofstream(path) << content;
  auto r = ReadFile(path);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, content);

  auto missing = ReadFile("/nonexistent/cert.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().String(), "open /nonexistent/cert.pem: No such file or directory");
  // Both can be opened for reading, so it is the type check that refuses them.
  for (const char* special : {"/dev/zero", "/tmp"}) {
    auto s = ReadFile(special);
    ASSERT_FALSE(s) << special;
    EXPECT_EQ(s.error().String(), std::string("norrix/ext/sysio: not a regular file: ") + special);
  }
}

TEST(FileTest, TheOpenerCanBeReplaced) {
  SetFileReader([](const std::string& p) -> Result<std::string> { return "fake:" + p; });
  EXPECT_EQ(ReadFile("a").value_or(""), "fake:a");
  // A null pointer makes an empty function, which brings back reading from disk; the asset tests
  // below depend on it.
  SetFileReader(nullptr);
  EXPECT_FALSE(ReadFile("/nonexistent"));
}

TEST(FileTest, AssetsStayInTheAssetDirectory) {
  std::string dir = ::testing::TempDir() + "/norrix-assets";
  ::mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/geoip.dat") << "data";
  ::setenv("NORRIX_LOCATION_ASSET", dir.c_str(), 1);
  EXPECT_EQ(ReadAsset("geoip.dat").value_or(""), "data");
  // No "sub" directory is created here, so this succeeds only because the name is cleaned before
  // the file system sees it.
  EXPECT_EQ(ReadAsset("sub/../geoip.dat").value_or(""), "data");
  // These are refused by name alone, and the message repeats the name as given, not its cleaned
  // form.
  for (const char* name : {"../geoip.dat", "/etc/passwd", "a/../../etc/passwd"}) {
    auto r = ReadAsset(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().String(),
              std::string("norrix/ext/sysio: asset file outside the asset directory: ") + name);
  }
  ::unsetenv("NORRIX_LOCATION_ASSET");
}

TEST(FileTest, AssetLinksMustStayInsideAndLeadToRegularFiles) {
  std::string root = ::testing::TempDir() + "/norrix-asset-links";
  std::string dir = root + "/assets";
  ::mkdir(root.c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/sub").c_str(), 0700);
  std::ofstream(dir + "/sub/lists.dat") << "inside";
  // This file lies beside the asset directory. The "escape.dat" link points at it directly, while
  // "up" links to the parent directory, so "up/secret.dat" looks harmless as text and is caught
  // only after links are resolved.
  std::ofstream(root + "/secret.dat") << "outside";
  ::symlink("sub/lists.dat", (dir + "/inner.dat").c_str());
  ::symlink("../secret.dat", (dir + "/escape.dat").c_str());
  ::symlink(root.c_str(), (dir + "/up").c_str());
  ::symlink("/dev/zero", (dir + "/zero.dat").c_str());
  ::mkfifo((dir + "/fifo.dat").c_str(), 0600);
  ::setenv("NORRIX_LOCATION_ASSET", dir.c_str(), 1);

  EXPECT_EQ(ReadAsset("inner.dat").value_or(""), "inside");
  const std::string prefix = "norrix/ext/sysio: ";
  // Location is checked before type: "zero.dat" leads to a device but is reported as outside,
  // while the FIFO and "sub" lie inside and reach the type check.
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"escape.dat", prefix + "asset file outside the asset directory: escape.dat"},
      {"up/secret.dat", prefix + "asset file outside the asset directory: up/secret.dat"},
      {"zero.dat", prefix + "asset file outside the asset directory: zero.dat"},
      {"fifo.dat", prefix + "asset file is not a regular file: fifo.dat"},  // must not block
      {"sub", prefix + "asset file is not a regular file: sub"},
  };
  for (const auto& c : cases) {
    auto r = ReadAsset(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().String(), c.error);
  }
  ::unsetenv("NORRIX_LOCATION_ASSET");
}

}  // namespace
}  // namespace norrix::sysio
