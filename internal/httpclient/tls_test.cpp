// The client against nginx: TLS with a test CA, HTTP/2, and a proxy tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "internal/httpclient/client.h"
#include "tests/support/http_server.h"
#include "tests/support/httpclient_testing.h"
#include "tests/support/nginx.h"
#include "tests/support/tls.h"

namespace harrowlark::httpclient {
namespace {

using testing::IngestSite;
using ::testing::MatchesRegex;
using testing::TempDir;
using testing::TestServer;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    downgraded_ = std::make_unique<TestServer>();
    site_ = std::make_unique<IngestSite>("location = /down { return 307 http://127.0.0.1:" +
                                         std::to_string(downgraded_->port()) + "/down; }");
  }
  static void TearDownTestSuite() {
    site_.reset();
    downgraded_.reset();
  }

  // One exchange by a client made with env.
  static base::Result<Response> Post(
      const std::string& url, const Environment& env,
      const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    auto client = Client::New({.timeout = base::Duration::Seconds(10), .environment = env});
    if (!client) return std::unexpected(client.error());
    auto req = Request::New("POST", url, "{}");
    if (!req) return std::unexpected(req.error());
    for (const auto& [name, value] : fields) EXPECT_TRUE(req->SetHeader(name, value));
    return (*client)->Do(base::Context::New().value(), *req);
  }

  // The access log's line for the last request that reached nginx.
  static std::string LastLogLine(std::size_t count) {
    EXPECT_TRUE(site_->nginx().WaitForLog(count, std::chrono::seconds(10)));
    const auto lines = site_->nginx().AccessLog();
    return lines.empty() ? "" : lines.back();
  }

  static std::unique_ptr<TestServer> downgraded_;
  static std::unique_ptr<IngestSite> site_;
};

std::unique_ptr<TestServer> TlsTest::downgraded_;
std::unique_ptr<IngestSite> TlsTest::site_;

TEST_F(TlsTest, Http2OverTlsAndHttp11InTheClear) {
  const Environment env = Env({{"SSL_CERT_FILE", site_->ca().cert_file()}});
  const std::size_t before = site_->nginx().AccessLog().size();
  const auto https = Post(site_->HttpsURL(), env);
  ASSERT_TRUE(https) << https.error().Text();
  EXPECT_EQ(https->status, "200 OK");
  EXPECT_EQ(LastLogLine(before + 1),
            std::to_string(site_->https_port()) + " HTTP/2.0 POST /api/ingest 200");

  const auto http = Post(site_->HttpURL(), env);
  ASSERT_TRUE(http) << http.error().Text();
  EXPECT_EQ(LastLogLine(before + 2),
            std::to_string(site_->http_port()) + " HTTP/1.1 POST /api/ingest 200");
}

TEST_F(TlsTest, TrustComesFromTheSystemOrTheEnvironment) {
  TempDir empty;
  const std::string hashed = site_->ca().HashedDir();
  const testing::TestCA other;  // a CA that signed nothing here
  // The CA's certificate as users keep it: a plain file, no hash link.
  TempDir plain;
  std::filesystem::copy_file(site_->ca().cert_file(), plain.File("my-ca.pem"));
  // The CA's file among others that are not certificates.
  TempDir mixed;
  std::filesystem::copy_file(site_->ca().cert_file(), mixed.File("zz-ca.crt"));
  mixed.Write("README", "certificates for the ingest site\n");
  mixed.Write("broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  std::filesystem::create_directory(mixed.File("old"));
  // The CA's file behind a link that leads nowhere: it cannot be read.
  TempDir dangling;
  std::filesystem::create_symlink(empty.File("gone.pem"), dangling.File("my-ca.pem"));
  const std::string unable = "SSL certificate problem: unable to get local issuer certificate";
  const struct {
    std::string name;
    std::optional<std::string> file;
    std::optional<std::string> dir;
    std::string url;
    std::string error;  // regex; "" for success
  } cases[] = {
      {"system store only", {}, {}, site_->HttpsURL(), unable},
      {"bundle file", site_->ca().cert_file(), {}, site_->HttpsURL(), ""},
      {"hashed directories", {}, empty.path() + ":" + hashed, site_->HttpsURL(), ""},
      // Debian's: hash names, and the bundle libcurl loads besides.
      {"the system's directory before a hashed one",
       {},
       "/etc/ssl/certs:" + hashed,
       site_->HttpsURL(),
       ""},
      {"a plain file in a directory", {}, plain.path(), site_->HttpsURL(), ""},
      {"missing and empty entries are passed over",
       {},
       "::" + empty.File("none") + ":" + plain.path() + ":",
       site_->HttpsURL(),
       ""},
      {"files that are not certificates are passed over", {}, mixed.path(), site_->HttpsURL(), ""},
      {"directory without the CA", {}, empty.path(), site_->HttpsURL(), unable},
      {"an unreadable file is named in the error",
       {},
       dangling.path(),
       site_->HttpsURL(),
       unable + " \\(not trusted, as it could not be read: open " + dangling.File("my-ca.pem") +
           ": no such file or directory\\)"},
      {"both: the CA in the directory", other.cert_file(), plain.path(), site_->HttpsURL(), ""},
      {"both: the CA in the file", site_->ca().cert_file(), empty.path(), site_->HttpsURL(), ""},
      {"both: the CA in neither", other.cert_file(), empty.path(), site_->HttpsURL(), unable},
      {"missing bundle file",
       empty.File("none.pem"),
       {},
       site_->HttpsURL(),
       "error setting certificate .*"},
      {"missing bundle file beside a directory with the CA", empty.File("none.pem"), plain.path(),
       site_->HttpsURL(), "error setting certificate .*"},
      {"certificate for another host",
       site_->ca().cert_file(),
       {},
       site_->WrongHostURL(),
       "SSL: no alternative certificate subject name matches target host name '127\\.0\\.0\\.1'"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.file) vars["SSL_CERT_FILE"] = *c.file;
    if (c.dir) vars["SSL_CERT_DIR"] = *c.dir;
    const auto resp = Post(c.url, Env(vars));
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << c.name << ": " << resp.error().Text();
      EXPECT_EQ(resp->status_code, 200) << c.name;
    } else {
      ASSERT_FALSE(resp) << c.name;
      EXPECT_THAT(resp.error().Text(), MatchesRegex(c.error)) << c.name;
      EXPECT_FALSE(base::IsTimeout(resp.error())) << c.name;
    }
  }
}

TEST_F(TlsTest, HttpsThroughAProxyTunnel) {
  TestServer proxy;
  proxy.TunnelTo(site_->https_port());
  const Environment env =
      Env({{"SSL_CERT_FILE", site_->ca().cert_file()}, {"HTTPS_PROXY", proxy.URL("")}});
  const std::size_t before = site_->nginx().AccessLog().size();
  const auto resp = Post("https://ingest.test/api/ingest", env, {{"Authorization", "Bearer tok"}});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(LastLogLine(before + 1),
            std::to_string(site_->https_port()) + " HTTP/2.0 POST /api/ingest 200");
  const auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "CONNECT");
  EXPECT_EQ(got[0].target, "ingest.test:443");
  // The proxy sees the tunnel's end points, not what goes through it.
  EXPECT_EQ(got[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Host", "ingest.test:443"}}));
}

// A client's later connections trust the directories as its first did: one
// through a proxy's tunnel, then one straight to the site, in either order.
// A program that makes many clients (the fleet page makes one per query)
// reads its trust material once: a client made after the directory emptied
// still trusts what the first one read, while other settings are read anew.
TEST_F(TlsTest, TheDirectoriesAreReadOncePerProcessForTheSameSettings) {
  TempDir dir;
  std::filesystem::copy_file(site_->ca().cert_file(), dir.File("my-ca.pem"));
  const auto post = [&](const std::string& cert_dir) {
    auto client = Client::New(
        {.timeout = base::Duration::Seconds(10), .environment = Env({{"SSL_CERT_DIR", cert_dir}})});
    EXPECT_TRUE(client) << client.error().Text();
    auto req = Request::New("POST", site_->HttpsURL(), "{}");
    EXPECT_TRUE(req) << req.error().Text();
    return (*client)->Do(base::Context::New().value(), *req);
  };
  const auto first = post(dir.path());
  ASSERT_TRUE(first) << first.error().Text();
  std::filesystem::remove(dir.File("my-ca.pem"));
  const auto again = post(dir.path());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->status_code, 200);
  // The same directory under another spelling is another setting, read now.
  EXPECT_FALSE(post(dir.path() + "/"));
}

// Nothing of the trust settings is read before a TLS connection needs it: a
// certificate put in the directory after a plain-http exchange is trusted by
// the same client's first https one, and settings that name nothing do not
// fail plain http.
TEST_F(TlsTest, NothingIsReadUntilATlsConnectionNeedsIt) {
  TempDir dir, empty;
  const auto post = [&](Client& c, const std::string& url) {
    auto req = Request::New("POST", url, "{}");
    EXPECT_TRUE(req) << req.error().Text();
    return c.Do(base::Context::New().value(), *req);
  };
  auto client = Client::New(
      {.timeout = base::Duration::Seconds(10), .environment = Env({{"SSL_CERT_DIR", dir.path()}})});
  ASSERT_TRUE(client) << client.error().Text();
  const auto http = post(**client, site_->HttpURL());
  ASSERT_TRUE(http) << http.error().Text();
  EXPECT_EQ(http->status_code, 200);
  std::filesystem::copy_file(site_->ca().cert_file(), dir.File("my-ca.pem"));
  const auto https = post(**client, site_->HttpsURL());
  ASSERT_TRUE(https) << https.error().Text();
  EXPECT_EQ(https->status_code, 200);

  auto nowhere = Client::New({.timeout = base::Duration::Seconds(10),
                              .environment = Env({{"SSL_CERT_DIR", empty.File("none")},
                                                  {"SSL_CERT_FILE", empty.File("none.pem")}})});
  ASSERT_TRUE(nowhere) << nowhere.error().Text();
  const auto plain = post(**nowhere, site_->HttpURL());
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->status_code, 200);
}

// A hashed directory is looked up by hash when a chain is verified, not
// read once for good: a hash name added after a failed verification is found
// by the next connection, of this client or of another with the same setting.
TEST_F(TlsTest, AHashedDirectoryIsLookedUpWhenAChainIsVerified) {
  TempDir dir;
  const testing::TestCA other("Another CA");
  std::filesystem::create_symlink(other.cert_file(), dir.File(other.SubjectHash() + ".0"));
  const auto client = [&] {
    auto c = Client::New({.timeout = base::Duration::Seconds(10),
                          .environment = Env({{"SSL_CERT_DIR", dir.path()}})});
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  };
  const auto post = [&](Client& c) {
    auto req = Request::New("POST", site_->HttpsURL(), "{}");
    EXPECT_TRUE(req) << req.error().Text();
    return c.Do(base::Context::New().value(), *req);
  };
  auto first = client();
  const auto refused = post(*first);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("unable to get local issuer"));

  std::filesystem::create_symlink(site_->ca().cert_file(),
                                  dir.File(site_->ca().SubjectHash() + ".0"));
  const auto second = client();
  for (Client* c : {first.get(), second.get()}) {
    const auto resp = post(*c);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status_code, 200);
  }
}

TEST_F(TlsTest, EveryNewConnectionTrustsTheDirectories) {
  TempDir plain;
  std::filesystem::copy_file(site_->ca().cert_file(), plain.File("my-ca.pem"));
  TestServer proxy;
  proxy.TunnelTo(site_->https_port());
  const std::string tunneled = "https://ingest.test/api/ingest";
  for (const auto& order : {std::vector{tunneled, site_->HttpsURL()},
                            std::vector{site_->HttpsURL(), tunneled, site_->HttpsURL()}}) {
    auto client = Client::New(
        {.timeout = base::Duration::Seconds(10),
         .environment = Env({{"SSL_CERT_DIR", plain.path()}, {"HTTPS_PROXY", proxy.URL("")}})});
    ASSERT_TRUE(client) << client.error().Text();
    for (const std::string& url : order) {
      auto req = Request::New("POST", url, "{}");
      ASSERT_TRUE(req) << req.error().Text();
      const auto resp = (*client)->Do(base::Context::New().value(), *req);
      ASSERT_TRUE(resp) << url << ": " << resp.error().Text();
      EXPECT_EQ(resp->status_code, 200) << url;
    }
  }
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST_F(TlsTest, CredentialsAreNotCarriedFromHttpsToHttp) {
  const auto resp =
      Post(site_->HttpsURL("/down"), Env({{"SSL_CERT_FILE", site_->ca().cert_file()}}),
           {{"Authorization", "Bearer tok"}});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 200);
  const auto got = downgraded_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");  // a 307: the same request, the same host
  EXPECT_EQ(got[0].body, "{}");
  EXPECT_EQ(got[0].HeaderCount("Authorization"), 0);
}

}  // namespace
}  // namespace harrowlark::httpclient
