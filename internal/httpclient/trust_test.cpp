#include "internal/httpclient/trust.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls.h"

namespace harrowlark::httpclient {
namespace {

using testing::TempDir;
using testing::TestCA;

std::string Slurp(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : "";
}

TEST(TrustStoreTest, EachCertificateOnceFromEveryFileThatHoldsOne) {
  const TestCA a, b;
  const std::string pem_a = Slurp(a.cert_file()), pem_b = Slurp(b.cert_file());
  TempDir bundle_dir;
  const std::string bundle = bundle_dir.Write("bundle.crt", pem_a + "# a comment\n" + pem_b);
  TempDir d1, d2;
  // The same certificates again, as a hashed directory holds them: a file, a
  // link to it in the same directory (not read again) and one from elsewhere.
  d1.Write("a.pem", pem_a);
  std::filesystem::create_symlink("a.pem", d1.File("1a2b3c4d.0"));
  std::filesystem::create_symlink(b.cert_file(), d1.File("b.pem"));
  // Not certificates, or not files: passed over.
  d1.Write("key.pem", "-----BEGIN PRIVATE KEY-----\nMC4CAQA=\n-----END PRIVATE KEY-----\n");
  d1.Write("bad.pem", "-----BEGIN CERTIFICATE-----\nMC4CAQA=\n-----END CERTIFICATE-----\n");
  d1.Write("cut.pem", "-----BEGIN CERTIFICATE-----\nMIIB");
  ASSERT_EQ(::mkfifo(d1.File("fifo").c_str(), 0600), 0);  // never opened for a writer
  std::filesystem::create_directory(d1.File("sub"));
  d1.Write("sub/c.pem", pem_a);
  std::filesystem::create_symlink(d2.File("gone"), d1.File("dangling.pem"));

  TrustStore s = ReadTrustStore(bundle, d1.path() + "::" + d2.path() + "/:" + d2.File("none"));
  EXPECT_TRUE(s.bundle_read);
  EXPECT_EQ(s.certificates, 2u);
  EXPECT_EQ(s.pem, pem_a + pem_b);
  EXPECT_EQ(s.unreadable, (std::vector<std::string>{
                              "open " + d1.File("dangling.pem") + ": no such file or directory",
                              "open " + d2.File("none") + ": no such file or directory"}));
  ASSERT_FALSE(s.unreadable.empty());
  EXPECT_EQ(s.Note(), "not trusted, as it could not be read: " + s.unreadable[0] + ", and 1 more");

  // Without a bundle, the directories alone; a bundle without a certificate
  // counts as not read.
  s = ReadTrustStore(bundle_dir.Write("empty.crt", "# nothing\n"), d1.path());
  EXPECT_FALSE(s.bundle_read);
  EXPECT_EQ(s.certificates, 2u);
  ASSERT_FALSE(s.unreadable.empty());
  EXPECT_EQ(s.Note(), "not trusted, as it could not be read: " + s.unreadable[0]);
  s = ReadTrustStore("", bundle_dir.path());
  EXPECT_FALSE(s.bundle_read);
  EXPECT_EQ(s.pem, pem_a + pem_b);
  EXPECT_EQ(s.Note(), "");
}

}  // namespace
}  // namespace harrowlark::httpclient
