/*
 * Checks the box that seals stored texts and the key file behind it. The first tests use fixed
 * keys in memory: a sealed text opens only with the same key and the same column name, while
 * unsealed text passes through unchanged. The rest go through `for_install`, which reads
 * `secret.key` from the install folder or makes it, and look at the file as well as at the box.
 * They cover its mode and size, a lost key, things in its place that aren't a regular key file,
 * and several processes making it at once.
 */
#include "ks_core/storage/secretbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using ks_core::storage::SecretBox;
using ks_core::storage::SecretKeyError;
using ks_core::storage::SecretUnreadable;

// The column a text is sealed for. It has to be given again on opening, and a different one is
// refused.
constexpr std::string_view WHERE = "remembered_answer.settings";

// Binary mode, since key bytes can have any value. A file that can't be opened reads as an empty
// string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two different fills give two different keys, so 7 and 8 stand for "own" and "foreign" key.
SecretBox::Key key_of(unsigned char fill) {
  SecretBox::Key key{};
  key.fill(fill);
  return key;
}

TEST(SecretBox, SealsAndOpensWithAFreshNonceEachTime) {
  const SecretBox box(key_of(7));
  // Empty, short and long input; the empty one shows that even nothing gets a sealed form of its
  // own.
  for (const std::string& plain : {std::string(), std::string("{\"password\":\"hunter2\"}"), std::string(5000, 'x')}) {
    const std::string one = box.seal(plain, WHERE);
    const std::string two = box.seal(plain, WHERE);
    EXPECT_TRUE(one.starts_with("ksbox1:"));
    EXPECT_TRUE(SecretBox::is_sealed(one));
    // Same text, key and column, yet different output, so equal secrets can't be spotted by
    // comparing their sealed texts.
    EXPECT_NE(one, two);
    EXPECT_EQ(one.find("hunter2"), std::string::npos);
    EXPECT_EQ(box.open(one, WHERE), plain);
    EXPECT_EQ(box.open(two, WHERE), plain);
  }
}

TEST(SecretBox, PlainTextReadsAsItIs) {
  const SecretBox box(key_of(7));
  // Text without the "ksbox1:" mark is returned as it stands, so values stored unsealed stay
  // readable.
  EXPECT_EQ(box.open("{\"a\": 1}", WHERE), "{\"a\": 1}");
  EXPECT_EQ(box.open("", WHERE), "");
  EXPECT_FALSE(SecretBox::is_sealed("{}"));
}

TEST(SecretBox, RefusesAnotherKeyAnotherColumnAndAnyChange) {
  const SecretBox box(key_of(7));
  const std::string sealed = box.seal("{\"token\":\"abc\"}", WHERE);
  EXPECT_THROW(SecretBox(key_of(8)).open(sealed, WHERE), SecretUnreadable);
  EXPECT_THROW(box.open(sealed, "project_settings.settings"), SecretUnreadable);
  std::string flipped = sealed;
  // Position 20 lies behind the seven characters of the mark, so the sealed part is hit. Swapping
  // one letter for another guarantees a change: "A" becomes "B", anything else becomes "A".
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  EXPECT_THROW(box.open(flipped, WHERE), SecretUnreadable);
  // In turn: the mark alone, too little behind it, characters that don't decode, and a good text
  // with its last four characters cut off.
  for (const std::string& broken : {std::string("ksbox1:"), std::string("ksbox1:abc"), std::string("ksbox1:!!!!"),
                                   sealed.substr(0, sealed.size() - 4)}) {
    EXPECT_THROW(box.open(broken, WHERE), SecretUnreadable) << broken;
  }
}

TEST(SecretBox, KeyFileIsMadeOnceOwnerOnlyAndNeverRewritten) {
  ks_test::TempFolder install("ks-box");
  const fs::path key_file = install / "secret.key";
  const std::string sealed = SecretBox::for_install(install.path()).seal("{\"k\":1}", WHERE);
  // The word `struct` is needed because `stat` is also the name of the function.
  struct stat first {};
  ASSERT_EQ(::stat(key_file.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  EXPECT_EQ(first.st_size, 32);
  const std::string bytes = read_all(key_file);

  EXPECT_EQ(SecretBox::for_install(install.path()).open(sealed, WHERE), "{\"k\":1}");
  struct stat second {};
  ASSERT_EQ(::stat(key_file.c_str(), &second), 0);
  // The same inode means the file wasn't replaced by a new one, and the same bytes that it wasn't
  // overwritten in place.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(read_all(key_file), bytes);

  // A lost key gives a new one, and what the old one sealed stays shut.
  fs::remove(key_file);
  EXPECT_THROW(SecretBox::for_install(install.path()).open(sealed, WHERE), SecretUnreadable);
  EXPECT_NE(read_all(key_file), bytes);
}

TEST(SecretBox, AMissingKeyIsNotMadeAgainWhileItsSealedTextsAreStored) {
  ks_test::TempFolder install("ks-box");
  const fs::path key_file = install / "secret.key";
  const std::string sealed = SecretBox::for_install(install.path()).seal("{\"k\":1}", WHERE);
  fs::rename(key_file, install / "moved");

  int asked = 0;
  // The callback says whether sealed texts are stored, and counts how often it is asked. With
  // "yes" and no key file, the box comes back without a key instead of making one that could open
  // none of them.
  const SecretBox keyless = SecretBox::for_install(install.path(), [&asked] { return ++asked > 0; });
  EXPECT_EQ(asked, 1);
  // Looks at the name itself without following links, so even a dangling link left there would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(key_file)));
  EXPECT_FALSE(keyless.has_key());
  EXPECT_EQ(keyless.open("{\"plain\":1}", WHERE), "{\"plain\":1}");
  // Wrapped in `std::function` because each lambda has its own type, and the list needs a single
  // one.
  for (const auto& attempt : {std::function<void()>([&] { (void)keyless.open(sealed, WHERE); }),
                              std::function<void()>([&] { (void)keyless.seal("x", WHERE); })}) {
    try {
      attempt();
      ADD_FAILURE() << "no refusal";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(key_file.string() + " is missing"), std::string::npos) << error.what();
    }
  }
  // The message is the same for both, the type is not: sealing reports the missing key, opening an
  // unreadable text.
  EXPECT_THROW((void)keyless.seal("x", WHERE), ks_core::storage::SecretKeyMissing);
  EXPECT_THROW((void)keyless.open(sealed, WHERE), SecretUnreadable);

  // Back in place, it opens what it sealed; with nothing sealed, a key is made.
  fs::rename(install / "moved", key_file);
  // The callback still says "yes", but a key file that is present is simply used.
  EXPECT_EQ(SecretBox::for_install(install.path(), [] { return true; }).open(sealed, WHERE), "{\"k\":1}");
  fs::remove(key_file);
  EXPECT_TRUE(SecretBox::for_install(install.path(), [] { return false; }).has_key());
  EXPECT_TRUE(fs::exists(key_file));
}

TEST(SecretBox, RefusesAKeyFileThatHoldsNoKey) {
  ks_test::TempFolder install("ks-box");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next line reads them.
  std::ofstream(install / "secret.key") << "short";
  EXPECT_THROW(SecretBox::for_install(install.path()), SecretKeyError);
  EXPECT_EQ(read_all(install / "secret.key"), "short");
  fs::remove(install / "secret.key");
  // The target has the right length of 32 bytes, so it is the link itself that gets refused.
  std::ofstream(install / "elsewhere") << std::string(32, 'k');
  fs::create_symlink(install / "elsewhere", install / "secret.key");
  EXPECT_THROW(SecretBox::for_install(install.path()), SecretKeyError);
}

// What is no file is refused with the reason, at once: a FIFO nobody writes
// to is never waited on, and a socket, which no open reads, is named for
// what it is.
TEST(SecretBox, RefusesAKeyFileThatIsNoFile) {
  // An `ASSERT` inside these lambdas leaves only the lambda, not the test.
  const std::function<void(const fs::path&)> makers[] = {
      [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
      [](const fs::path& at) { fs::create_directory(at); },
      [](const fs::path& at) { ks_test::make_unix_socket(at); },
  };
  for (const auto& make : makers) {
    ks_test::TempFolder install("ks-box");
    const fs::path key_file = install / "secret.key";
    make(key_file);
    try {
      (void)SecretBox::for_install(install.path());
      ADD_FAILURE() << "taken: " << key_file;
    } catch (const SecretKeyError& refused) {
      EXPECT_EQ(std::string(refused.what()), "the key file " + key_file.string() + " is not a regular file");
    }
  }
}

// Six processes ask for the key of an empty install at the same moment. All must succeed, and all
// must end up with the same key.
TEST(SecretBox, StartsRacingToMakeTheKeyEndWithOne) {
  ks_test::TempFolder install("ks-box");
  // The pipe is a starting gate. Each child closes its own write end and blocks in `read`; when
  // the parent closes the last one after the final fork, all of them see end of file together.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  constexpr int STARTS = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < STARTS; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) > 0) {
      }
      // Nothing may escape the child, or it would go on as a second copy of the test program. It
      // reports through its exit code, and `_exit` skips destructors, so it doesn't delete the
      // folder the others share.
      int code = 0;
      try {
        const std::string sealed = SecretBox::for_install(install.path()).seal("same", WHERE);
        std::ofstream(install / ("sealed-" + std::to_string(i))) << sealed;
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const SecretBox box = SecretBox::for_install(install.path());
  // One key opens all six texts, so no child sealed with a key that lost the race.
  for (int i = 0; i < STARTS; ++i) EXPECT_EQ(box.open(read_all(install / ("sealed-" + std::to_string(i))), WHERE), "same");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(install.path())) ++entries;
  // Six sealed files and the key make seven entries.
  EXPECT_EQ(entries, static_cast<std::size_t>(STARTS) + 1);  // no beside-file left behind
}

}  // namespace
