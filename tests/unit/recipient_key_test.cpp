/*
 * Takes a RecipientKey through provisioning, use and reload with key files on disk, and checks
 * which file gpg is given and what it holds. With a pinned fingerprint that is a copy in the
 * working directory, replaced only after new bytes passed the check; without one it is the
 * configured file itself. A Use keeps the file in place for as long as it lives, so a reload waits
 * for it. The fixture changes the working directory and GNUPGHOME, which belong to the whole
 * process, and puts both back afterwards.
 */
#include "key/recipient_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "key/key_download.h"
#include "store/client.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two public keys (ed25519 with a cv25519 encryption subkey, no expiry), armoured, and their
// fingerprints.
constexpr const char* kOne = R"(-----BEGIN PGP PUBLIC KEY BLOCK-----

mDMEazpO6hYJKwYBBAHaRw8BAQdA4S9qBmkxbCsVySrwqecxFQRPCNJPB99HZcy5
kUiRdSa0I2ZpeHR1cmUgb25lIDxvbmVAc2VhbHJlbGF5LmludmFsaWQ+iJAEExYI
ADgWIQQiWUK+u+sSLhZuVTHcVlwwL/XguAUCazpO6gIbAwULCQgHAgYVCgkICwIE
FgIDAQIeAQIXgAAKCRDcVlwwL/XguKSTAQDR4dZLguErv/9R/ocyubaWL/8tsAW3
BR4OfWfTDGswSgEAoSJU1E4TNz1sOyDg7SiJD6IGNy/sdp7J6LKG1XwNdAS4OARr
Ok7qEgorBgEEAZdVAQUBAQdAX0TnzGQJunhNncFbayVIJjsCo1Xziqec4phqmU8a
uCkDAQgHiHgEGBYIACAWIQQiWUK+u+sSLhZuVTHcVlwwL/XguAUCazpO6gIbDAAK
CRDcVlwwL/XguCA8AQCREAuH701FdgzKGFyM+otP+wfi9QkkGYHLZi8a68oD0gEA
+4dq6J9qwn2pVm+YwbdZjaNPuLGe4LaxHlEBk159yAA=
=Uw6q
-----END PGP PUBLIC KEY BLOCK-----
)";
constexpr const char* kOneFingerprint = "225942BEBBEB122E166E5531DC565C302FF5E0B8";
constexpr const char* kTwo = R"(-----BEGIN PGP PUBLIC KEY BLOCK-----

mDMEazpO6hYJKwYBBAHaRw8BAQdAYP/0doRHpeeNFQ6+sZSZ1zoPgwZjA1truZt2
JH+A1wS0I2ZpeHR1cmUgdHdvIDx0d29Ac2VhbHJlbGF5LmludmFsaWQ+iJAEExYI
ADgWIQT5xID8VH7nitrhRFQNJ/LnBjMIEQUCazpO6gIbAwULCQgHAgYVCgkICwIE
FgIDAQIeAQIXgAAKCRANJ/LnBjMIEWlBAQDqrZ2qELMNP6gp8tVLk+TBC1cpezrE
2E0v6WoosncPZQEA/xhF3xzwgEce6HQ8sQVQNJHRLHX1lIYD+3q5xo73xAS4OARr
Ok7qEgorBgEEAZdVAQUBAQdA4iakj2IZsuNScVoYE4E3e6sl4kr473Pk1wXGxQM/
BQoDAQgHiHgEGBYIACAWIQT5xID8VH7nitrhRFQNJ/LnBjMIEQUCazpO6gIbDAAK
CRANJ/LnBjMIEZqyAQCJ+I6XWRRv241+OsTixB1jRXFBdnA2ttJixy1s08ujrAD+
OqZgRdoTo9JknUw46qAdnu1974JX46e5cXslHifvwAc=
=GaIw
-----END PGP PUBLIC KEY BLOCK-----
)";
constexpr const char* kTwoFingerprint = "F9C480FC547EE78ADAE144540D27F2E706330811";

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Overwrites an existing file in place, and follows a symbolic link at the path. The temporary
// stream is closed at the end of the statement, so the next line already sees the bytes.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A key file beside a working directory of its own, which the test runs in, and a gpg home of its
// own; a target client that is never asked (the key file exists).
class RecipientKeyTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directory(dir_ / "work");
    fs::create_directory(dir_ / "home");
    // Mode 0700, since gpg warns about a home directory that others can access.
    fs::permissions(dir_ / "home", fs::perms::owner_all);
    before_ = fs::current_path();
    fs::current_path(dir_ / "work");
    const char* home = ::getenv("GNUPGHOME");
    // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps a
    // variable that was not set apart from an empty one, so that TearDown can unset it again.
    home_ = home == nullptr ? std::nullopt : std::optional<std::string>(home);
    ::setenv("GNUPGHOME", (dir_ / "home").c_str(), 1);
    configured_ = (dir_ / "recipient.asc").string();
    write(configured_, kOne);
  }
  void TearDown() override {
    fs::current_path(before_);
    if (home_) {
      ::setenv("GNUPGHOME", home_->c_str(), 1);
    } else {
      ::unsetenv("GNUPGHOME");
    }
    TempDirTest::TearDown();
  }

  Result<std::unique_ptr<RecipientKey>> provision(std::optional<std::string> pinned) {
    config_.Key.LocalPath = configured_;
    return RecipientKey::provision(config_, pinned, *target_, {}, never_,
                                   [](const std::string&) {});
  }

  // What the working directory holds, by name.
  static std::vector<std::string> workingFiles() {
    // "." is the test's own work directory, thanks to SetUp. The names are sorted because
    // directory iteration has no fixed order and the tests compare whole vectors.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  // What the file gpg reads holds now.
  static std::string gpgReads(RecipientKey& key) {
    // The Use lasts until the content has been read and ends on return, so a reload that follows
    // on the same thread is not held up by it.
    const RecipientKey::Use use(key);
    return contentOf(use.file());
  }

  std::string configured_;
  AppConfig config_;
  std::unique_ptr<store::Client> target_ = [] {
    store::ClientOptions options;
    options.endpoint = "127.0.0.1:9";
    return std::move(*store::Client::create(options));
  }();
  os::Cancellation never_;

 private:
  fs::path before_;
  std::optional<std::string> home_;
};

TEST_F(RecipientKeyTest, WithAPinGpgReadsOnlyBytesThatPassedTheCheck) {
  // Start of the errors that come from the pin check. A removed file fails earlier, on opening, so
  // its expected error does not have it.
  const std::string pinText = std::string("GPG_KEY_FINGERPRINT is ") + kOneFingerprint +
                              ", but the key file " + (dir_ / "recipient.asc").string() + " ";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> replace;
    std::string refused;  // the reload's error
  };
  // Renaming puts a different file at the path, while writing in place changes the bytes of the
  // same one. The copy has to be untouched by both, so each way has a case.
  const std::vector<Case> cases{
      {"another key renamed over",
       [](const fs::path& path) {
         write(path.string() + ".next", kTwo);
         fs::rename(path.string() + ".next", path);
       },
       pinText + "holds the key " + kTwoFingerprint},
      {"another key written in place", [](const fs::path& path) { write(path, kTwo); },
       pinText + "holds the key " + kTwoFingerprint},
      {"no key written in place", [](const fs::path& path) { write(path, "no key\n"); },
       pinText + "holds no public key"},
      {"the file removed", [](const fs::path& path) { fs::remove(path); },
       "open " + configured_ + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left other bytes in the configured file, and provisioning needs the
    // pinned key there to succeed.
    write(configured_, kOne);
    Result<std::unique_ptr<RecipientKey>> key = provision(kOneFingerprint);
    ASSERT_TRUE(key) << key.error().message;
    RecipientKey& recipient = **key;
    EXPECT_EQ(RecipientKey::Use(recipient).file(), kPinnedKeyCopy);
    EXPECT_EQ(recipient.current().fingerprint, kOneFingerprint);

    c.replace(configured_);
    EXPECT_EQ(gpgReads(recipient), kOne) << "before any reload";
    const Result<KeyUse> refused = recipient.reload(never_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.refused);
    EXPECT_EQ(gpgReads(recipient), kOne) << "after the reload that refused the file";
    // Lists the copy alone, so a refused reload leaves no staged file behind either.
    EXPECT_EQ(workingFiles(), std::vector<std::string>{kPinnedKeyCopy});

    // The pinned key again, in other bytes: checked, and from now on what gpg reads.
    const std::string again = std::string(kOne) + "\n";
    write(configured_, again);
    const Result<KeyUse> reloaded = recipient.reload(never_);
    ASSERT_TRUE(reloaded) << reloaded.error().message;
    EXPECT_EQ(reloaded->fingerprint, kOneFingerprint);
    EXPECT_EQ(gpgReads(recipient), again);
    EXPECT_EQ(recipient.lookAgain(never_).value().fingerprint, kOneFingerprint);

    // Destroys the RecipientKey, so the reference recipient must not be used after this line.
    key->reset();
    EXPECT_EQ(workingFiles(), std::vector<std::string>{}) << "the copy goes with the key";
  }
}

TEST_F(RecipientKeyTest, WithoutAPinGpgReadsTheConfiguredFileWhereItIs) {
  Result<std::unique_ptr<RecipientKey>> key = provision(std::nullopt);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(RecipientKey::Use(**key).file(), configured_);
  write(configured_, kTwo);
  // With no pin to compare against, a reload accepts a different key and reports its fingerprint.
  EXPECT_EQ((*key)->reload(never_).value().fingerprint, kTwoFingerprint);
  EXPECT_EQ(workingFiles(), std::vector<std::string>{});
}

TEST_F(RecipientKeyTest, TheCopyIsNeverWrittenThroughALink) {
  // Writing through either link would overwrite its victim, so unchanged victims show that the
  // links were replaced and not followed.
  write(dir_ / "staged-victim", "victim");
  write(dir_ / "copy-victim", "victim");
  fs::create_symlink(dir_ / "staged-victim", kStagedKeyFile);
  fs::create_symlink(dir_ / "copy-victim", kPinnedKeyCopy);
  Result<std::unique_ptr<RecipientKey>> key = provision(kOneFingerprint);
  ASSERT_TRUE(key) << key.error().message;
  // create_symlink throws if the name is taken, so this also shows that provisioning left nothing
  // under the staged name.
  fs::create_symlink(dir_ / "staged-victim", kStagedKeyFile);  // again, for the reload
  ASSERT_TRUE((*key)->reload(never_));
  EXPECT_EQ(contentOf(dir_ / "staged-victim"), "victim");
  EXPECT_EQ(contentOf(dir_ / "copy-victim"), "victim");
  // symlink_status looks at the name itself; status would follow a link and report a regular file
  // for its target.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kPinnedKeyCopy)));
  EXPECT_EQ(fs::status(kPinnedKeyCopy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(gpgReads(**key), kOne);
}

TEST_F(RecipientKeyTest, AFileThatCannotBeCopiedWholeIsRefusedAtStart) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  // The order matters: the first case leaves a directory at the configured path, which the second
  // has to remove before it can write a file there.
  const std::vector<Case> cases{
      {"a directory",
       [&] {
         fs::remove(configured_);
         fs::create_directory(configured_);
       },
       "read " + configured_ + ": Is a directory"},
      {"more than 1 MiB",
       [&] {
         fs::remove_all(configured_);
         // The file starts with the pinned key and exceeds the limit by the length of kOne, so
         // only its size can be the reason for the refusal.
         write(configured_, std::string(kOne) + std::string(kMaxKeyFileSize, '\n'));
       },
       "the key file " + configured_ + " holds more than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const Result<std::unique_ptr<RecipientKey>> key = provision(kOneFingerprint);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, c.error);
    EXPECT_EQ(workingFiles(), std::vector<std::string>{});
  }
}

TEST_F(RecipientKeyTest, AReloadReplacesTheFileOnlyOnceNoMoveUsesIt) {
  Result<std::unique_ptr<RecipientKey>> key = provision(kOneFingerprint);
  ASSERT_TRUE(key) << key.error().message;
  RecipientKey& recipient = **key;
  const std::string again = std::string(kOne) + "\n";
  write(configured_, again);
  // Held in an optional so that the use can be ended in the middle of the test with reset().
  std::optional<RecipientKey::Use> inHand(std::in_place, recipient);
  // The async policy forces a thread of its own; a deferred call would not start until get(). Keep
  // ASSERTs out of the lines up to inHand.reset(): returning early would destroy the future before
  // the use, and its destructor would wait for a reload that is itself waiting for that use.
  std::future<Result<KeyUse>> reloaded =
      std::async(std::launch::async, [&] { return recipient.reload(never_); });
  // The reload has checked the new bytes and waits: while the use lives, the file stays.
  EXPECT_EQ(reloaded.wait_for(1s), std::future_status::timeout);
  EXPECT_EQ(contentOf(inHand->file()), kOne);
  inHand.reset();
  ASSERT_EQ(reloaded.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reloaded.get());
  EXPECT_EQ(gpgReads(recipient), again);
}

}  // namespace
