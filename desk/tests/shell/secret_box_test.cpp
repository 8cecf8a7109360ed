// The sealed form of config.json's secrets: round trip, what does not open,
// and the key file's life (exclusive creation, damaged and unreadable files).
#include "desk/shell/secret_box.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/base/file_write.h"
#include "common/base/files.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

using testing::modeOf;
using testing::ScratchDir;
using testing::textOf;

TEST(SecretBox, SealedValueOpensUnderItsNameAndNeverShowsThePlainText) {
  ScratchDir dir;
  SecretBox box(dir.file("secret.key"));
  Result<std::string> sealed = box.seal("token", "tok-123456");
  ASSERT_TRUE(sealed.ok()) << sealed.status().message();
  EXPECT_TRUE(SecretBox::isSealed(*sealed));
  // The sealed text must not carry the secret in readable form.
  EXPECT_EQ(sealed->find("tok-123456"), std::string::npos);
  EXPECT_EQ(box.open("token", *sealed), "tok-123456");
  // Each seal has its own nonce.
  EXPECT_NE(*box.seal("token", "tok-123456"), *sealed);
  // A fresh box reads the same key file.
  EXPECT_EQ(SecretBox(dir.file("secret.key")).open("token", *sealed), "tok-123456");
  EXPECT_EQ(modeOf(dir.file("secret.key")), 0600);
  // The file holds the bare key and nothing else, so its size alone can tell a damaged one.
  EXPECT_EQ(textOf(dir.file("secret.key")).size(), kSecretKeyBytes);
}

TEST(SecretBox, EmptyStaysEmptyAndNeedsNoKey) {
  ScratchDir dir;
  SecretBox box(dir.file("secret.key"));
  EXPECT_EQ(*box.seal("token", ""), "");
  EXPECT_EQ(box.open("token", ""), "");
  // modeOf gives -1 for a path that does not exist, so neither sealing nor opening an empty value
  // created the key file.
  EXPECT_EQ(modeOf(dir.file("secret.key")), -1);
}

TEST(SecretBox, UnmarkedValueIsReadAsPlain) {
  ScratchDir dir;
  SecretBox box(dir.file("secret.key"));
  // A value without the prefix comes back unchanged, so settings stored before sealing still read.
  EXPECT_EQ(box.open("titleKey", "sk-old-plain"), "sk-old-plain");
  EXPECT_EQ(modeOf(dir.file("secret.key")), -1) << "reading never makes a key";
}

TEST(SecretBox, MarkedValueThatDoesNotOpenReadsEmpty) {
  ScratchDir dir, other;
  SecretBox box(dir.file("secret.key"));
  std::string sealed = *box.seal("token", "tok-abcdef");
  std::string body = sealed.substr(kSealedPrefix.size());
  std::string flipped = sealed;
  // The change falls in the middle of the body, behind the prefix, so the value still counts as
  // sealed and must fail when opened. Whether the new character is valid base64 makes no
  // difference.
  flipped[kSealedPrefix.size() + body.size() / 2] ^= 0x01;
  // Name and text are the same as in the first value and only the key differs, so nothing but the
  // key can make this one fail.
  std::string foreign = *SecretBox(other.file("secret.key")).seal("token", "tok-abcdef");

  struct Case {
    const char* what;
    std::string name, stored;
  } cases[] = {
      {"sealed under another name", "titleKey", sealed},
      {"one character changed", "token", flipped},
      {"cut short", "token", sealed.substr(0, sealed.size() - 4)},
      {"not base64", "token", std::string(kSealedPrefix) + "!!!!"},
      {"prefix only", "token", std::string(kSealedPrefix)},
      {"sealed under another key", "token", foreign},
  };
  // Open returns a plain string, so a failure looks like an empty secret and callers get no
  // reason.
  for (const Case& c : cases) EXPECT_EQ(box.open(c.name, c.stored), "") << c.what;
  EXPECT_EQ(SecretBox(dir.file("missing.key")).open("token", sealed), "") << "no key file";
}

TEST(SecretBox, WritersRacingForTheFirstKeyShareOne) {
  ScratchDir dir;
  constexpr int kWriters = 8;
  std::vector<std::string> sealed(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has a box of its own, so the key file is all they share. If two keys came into
      // being, values sealed under the lost one would read as empty below.
      SecretBox box(dir.file("secret.key"));
      Result<std::string> r = box.seal("token", "tok-" + std::to_string(i));
      // Each thread writes only its own slot, so no lock is needed. A failed seal leaves the slot
      // empty, and the comparison after the joins then fails for it.
      if (r.ok()) sealed[i] = *r;
    });
  }
  for (std::thread& t : threads) t.join();
  SecretBox reader(dir.file("secret.key"));
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(reader.open("token", sealed[i]), "tok-" + std::to_string(i));
}

TEST(SecretBox, KeyFileOfWrongSizeIsKeptAsideAndReplacedOnTheNextSeal) {
  ScratchDir dir;
  const std::string key = dir.file("secret.key");
  // Five bytes can be read but are not a key.
  ASSERT_TRUE(writeFileAtomic(key, "short", 0600).ok());
  SecretBox box(key);
  // With no usable key a marked value reads as empty, and opening must not repair the file.
  EXPECT_EQ(box.open("token", std::string(kSealedPrefix) + "AAAA"), "");
  EXPECT_EQ(textOf(key), "short") << "reading leaves it alone";

  Result<std::string> sealed = box.seal("token", "tok-1");
  ASSERT_TRUE(sealed.ok()) << sealed.status().message();
  // Only the seal, which needs a key, moves the damaged file to .bak and writes a new one of full
  // size.
  EXPECT_EQ(textOf(key + ".bak"), "short");
  EXPECT_EQ(textOf(key).size(), kSecretKeyBytes);
  EXPECT_EQ(SecretBox(key).open("token", *sealed), "tok-1");
}

TEST(SecretBox, KeyFileThatCannotBeReadIsNeverReplaced) {
  ScratchDir dir;
  const std::string key = dir.file("secret.key");
  // A folder in its place: unreadable as a file even for root.
  ASSERT_TRUE(makeDirs(key, 0700).ok());
  SecretBox box(key);
  Result<std::string> sealed = box.seal("token", "tok-1");
  // Unlike a file of the wrong size, one that cannot be read may still hold the right key. A new
  // key in its place would leave the values sealed under the old one unreadable, so the seal fails
  // instead.
  ASSERT_FALSE(sealed.ok());
  EXPECT_NE(sealed.status().message().find("读取密钥文件失败："), std::string::npos) << sealed.status().message();
  EXPECT_EQ(modeOf(key) & 0700, 0700) << "still the folder";
  // No backup appears either, so the path was not moved aside.
  EXPECT_EQ(modeOf(key + ".bak"), -1);
}

}  // namespace
}  // namespace kelo::desk
