#include "internal/httpclient/trust.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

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

// The certificates kept, as PEM text.
std::set<std::string> Kept(const TrustStore& s) {
  std::set<std::string> out;
  for (const X509Ptr& cert : s.certs) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    out.emplace(data, static_cast<std::size_t>(len));
    BIO_free(bio);
  }
  return out;
}

// What the lookup by hash finds is left to it, in a directory as Debian's
// /etc/ssl/certs holds it and as `openssl rehash` makes it; the rest is
// decoded and kept.
TEST(TrustStoreTest, TheLookupFormKeepsOnlyWhatNoHashNameHolds) {
  const TestCA a("CA a"), b("CA b"), c("CA c");
  const std::string pem_a = Slurp(a.cert_file()), pem_b = Slurp(b.cert_file()),
                    pem_c = Slurp(c.cert_file());
  const std::string ha = a.SubjectHash(), hb = b.SubjectHash();
  TempDir d1, d2, gone;
  namespace fs = std::filesystem;
  // a and b as a hashed directory holds them: a file of its own under a
  // plain name, or a link out of the directory, each with its hash name.
  const auto hashed = [&] {
    d1.Write("a.pem", pem_a);
    fs::create_symlink("a.pem", d1.File(ha + ".0"));
    fs::create_symlink(b.cert_file(), d1.File("b.pem"));
    fs::create_symlink("b.pem", d1.File(hb + ".0"));
  };
  const struct {
    std::string name;
    std::function<std::string()> make;  // the setting
    std::set<std::string> kept;
    std::size_t hash_names;
    std::vector<std::string> unreadable;
  } cases[] = {
      {"hash names and the files they lead to are left to the lookup",
       [&] { return hashed(), d1.path(); },
       {},
       2,
       {}},
      {"a bundle whose certificates all have hash names is not kept again",
       [&] { return hashed(), d1.Write("ca-certificates.crt", pem_a + pem_b), d1.path(); },
       {},
       2,
       {}},
      {"a certificate without a hash name is kept once, from a bundle or a file",
       [&] {
         hashed();
         d1.Write("ca-certificates.crt", pem_a + pem_b + pem_c);
         fs::create_symlink(c.cert_file(), d1.File("c.pem"));
         return d1.path();
       },
       {pem_c},
       2,
       {}},
      {"a plain directory is kept whole",
       [&] { return d1.Write("my-ca.pem", pem_a + "text\n" + pem_b), d1.path(); },
       {pem_a, pem_b},
       0,
       {}},
      {"a hash name in another directory of the list holds a file in this one",
       [&] {
         d1.Write("a.pem", pem_a);
         fs::create_symlink(d1.File("a.pem"), d2.File(ha + ".0"));
         return d1.path() + ":" + d2.path();
       },
       {},
       1,
       {}},
      {"names the lookup never opens are plain names",
       [&] {
         d1.Write(ha + ".1", pem_a);  // past a gap: no .0
         d1.Write("ABCDEF01.0", pem_b);
         d1.Write(hb + ".01", pem_b);
         d1.Write(hb + ".r0", pem_c);
         return d1.path();
       },
       {pem_a, pem_b, pem_c},
       0,
       {}},
      {"what cannot be read is noted",
       [&] {
         fs::create_symlink(gone.File("x.pem"), d1.File("my-ca.pem"));
         fs::create_symlink(gone.File("y.pem"), d1.File(ha + ".0"));
         return d1.path() + ":" + gone.File("none");
       },
       {},
       0,
       {"stat " + d1.File(ha + ".0") + ": no such file or directory",
        "open " + gone.File("none") + ": no such file or directory",
        "open " + d1.File("my-ca.pem") + ": no such file or directory"}},
  };
  for (const auto& tc : cases) {
    for (const TempDir* d : {&d1, &d2}) {
      for (const auto& e : fs::directory_iterator(d->path())) fs::remove(e.path());
    }
    const TrustStore s = ReadForLookup(tc.make(), "");
    EXPECT_EQ(Kept(s), tc.kept) << tc.name;
    EXPECT_EQ(s.certificates, tc.kept.size()) << tc.name;
    EXPECT_EQ(s.hash_names, tc.hash_names) << tc.name;
    EXPECT_EQ(s.unreadable, tc.unreadable) << tc.name;
  }

  // The bundle that libcurl loads is in the store already, in whichever
  // directory it lies, under whichever name.
  for (const auto& e : fs::directory_iterator(d1.path())) fs::remove(e.path());
  hashed();
  const std::string own = d2.Write("ca-certificates.crt", pem_a + pem_c);
  fs::create_symlink(own, d1.File("ca-certificates.crt"));
  EXPECT_EQ(Kept(ReadForLookup(d1.path(), own)), std::set<std::string>{});
  EXPECT_EQ(Kept(ReadForLookup(d1.path(), "")), std::set<std::string>{pem_c});
}

}  // namespace
}  // namespace harrowlark::httpclient
