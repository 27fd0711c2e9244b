#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/test_database.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test::scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    file = dir / "config.xml";
    writeFile(file, "uno");
  }
  fs::path dir, file;
};

// Every way of changing the file is reported once, at the next question, however quickly the
// changes follow each other; what happens to other files of the folder is not.
TEST_F(FileWatchTest, OnALocalDiskEveryChangeIsReportedOnceAndNothingElse) {
  FileWatch watch;
  EXPECT_TRUE(watch.changed(file));
  if (!watch.watching()) GTEST_SKIP() << "the test folder is not on a local disk";
  EXPECT_FALSE(watch.changed(file));
  writeFile(dir / "srvmovil.log", "a line");
  EXPECT_FALSE(watch.changed(file));

  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"rewritten in place, same size", [&] { writeFile(file, "dos"); }},
      {"replaced whole", [&] { writeFileAtomically(file, "tres", 0600); }},
      {"permissions", [&] { fs::permissions(file, fs::perms::owner_read); }},
      {"removed", [&] { fs::remove(file); }},
      {"created again", [&] { writeFile(file, "cuatro"); }},
      {"renamed away", [&] { fs::rename(file, dir / "otro.xml"); }},
      {"renamed back", [&] { fs::rename(dir / "otro.xml", file); }},
      {"given a second name", [&] { fs::create_hard_link(file, dir / "copia.xml"); }},
      {"written through it", [&] { writeFile(dir / "copia.xml", "cinco"); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    FileStamp stamp;
    EXPECT_TRUE(watch.changed(file, stamp)) << what;
    EXPECT_EQ(stamp, FileStamp::of(file)) << what;
    EXPECT_FALSE(watch.changed(file)) << what;
  }
  EXPECT_TRUE(watch.watching());
  EXPECT_TRUE(watch.changed(dir / "otro.xml"));  // another file: nothing is known of it yet
}

// What a link points at changes outside the watched folder: a link is compared by stamp, and a
// version read within moments of a change is looked at again.
TEST_F(FileWatchTest, ALinkedFileIsComparedByStampAndAFreshVersionIsLookedAtAgain) {
  const fs::path target = dir / "real.xml";
  writeFile(target, "uno");
  fs::remove(file);
  fs::create_symlink(target, file);
  FileWatch watch;
  EXPECT_TRUE(watch.changed(file));
  EXPECT_FALSE(watch.watching());
  writeFile(target, "dos");  // same size, likely the same tick of the file clock
  EXPECT_TRUE(watch.changed(file));
  EXPECT_TRUE(watch.changed(file));  // too fresh to tell from a next save
  // Untouched for a while: the same version is used again.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(watch.changed(file));
  EXPECT_FALSE(watch.changed(file));
  writeFile(target, "tres");
  EXPECT_TRUE(watch.changed(file));
}

// The folder going away and coming back (a restore, a reinstall) sets the watch again.
TEST_F(FileWatchTest, AFolderRemovedAndMadeAgainIsWatchedAgain) {
  FileWatch watch;
  EXPECT_TRUE(watch.changed(file));
  fs::remove_all(dir);
  EXPECT_TRUE(watch.changed(file));
  fs::create_directories(dir);
  writeFile(file, "dos");
  EXPECT_TRUE(watch.changed(file));
  if (!watch.watching()) GTEST_SKIP() << "the test folder is not on a local disk";
  EXPECT_FALSE(watch.changed(file));
  writeFile(file, "tres");
  EXPECT_TRUE(watch.changed(file));
}

// Files the server streams are judged by what was opened: only a regular file is readied for
// reading, and it then reads to its end.
TEST(OpenedFileTest, OnlyARegularFileIsReadiedAndReadToItsEnd) {
  const fs::path dir = test::scratchDir("OnlyARegularFileIsReadiedAndReadToItsEnd");
  const std::string content(70'000, 'v');
  writeFile(dir / "video.mp4", content);
  fs::create_directories(dir / "carpeta");
  ASSERT_EQ(::mkfifo((dir / "tubo").c_str(), 0600), 0);

  for (const auto& [name, error] : {std::pair{"carpeta", EISDIR}, std::pair{"tubo", EINVAL}}) {
    const OpenedFile opened = openInside(dir, name);
    try {
      readyRegularFile(opened.descriptor);
      ADD_FAILURE() << name << " was readied";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), error) << name;
    }
  }

  const OpenedFile video = openInside(dir, "video.mp4");
  EXPECT_EQ(readyRegularFile(video.descriptor), content.size());
  std::string read;
  char buffer[4096];
  while (const std::size_t n = video.descriptor.readSome(buffer, sizeof buffer))
    read.append(buffer, n);
  EXPECT_EQ(read, content);

  EXPECT_FALSE(accessProblem(dir / "video.mp4", FileAccess::read));
  EXPECT_FALSE(accessProblem(dir / "video.mp4", FileAccess::write));
  EXPECT_EQ(accessProblem(dir / "falta.mp4", FileAccess::read),
            std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace zb
