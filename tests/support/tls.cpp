/*
 * Builds test certificates by running the openssl command on files in the CA's temporary
 * directory. The constructor makes the CA's own key and certificate, which the issuing methods
 * then sign with, except for the self-signed case. Each issuing method derives its file names from
 * the given name, so reusing a name overwrites the earlier key and certificate. The returned paths
 * are valid only while the TestCA lives, because its directory goes with it.
 */
#include "tests/support/tls.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "tests/support/process.h"

namespace harrowlark::testing {

namespace {

// Runs openssl with these arguments; throws with its error output on failure.
std::string OpenSSL(const std::vector<std::string>& args) {
  // The search runs once per process; later changes to PATH have no effect here.
  static const std::string openssl = FindProgram("openssl");
  if (openssl.empty()) throw std::runtime_error("openssl not found (scripts/deps installs it)");
  std::vector<std::string> argv = {openssl};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = RunProcess(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args[0] + ": " + r.err);
  return r.out;
}

// -nodes leaves the private key unencrypted, so openssl does not stop to ask for a passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

std::string FindProgram(std::string_view name) {
  // The fixed directories come first, so a program there wins over one of the same name elsewhere
  // on PATH.
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  if (const char* path = getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      // For "/a:/b" the first round takes "/a" and leaves "/b"; the second finds no colon, takes
      // all of "/b" and empties rest, which ends the loop.
      const std::size_t colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const std::string& d : dirs) {
    const std::string p = d + "/" + std::string(name);
    // An empty PATH entry is skipped, since it would otherwise turn into a lookup in the root
    // directory.
    if (!d.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// dir_ is declared before cert_ and key_, so the directory exists when their paths are built; keep
// that order.
TestCA::TestCA(std::string_view cn) : cert_(dir_.File("ca.pem")), key_(dir_.File("ca.key")) {
  std::vector<std::string> args = {"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-keyout", key_, "-out", cert_, "-days", "2", "-subj",
                           "/CN=" + std::string(cn), "-addext", "basicConstraints=critical,CA:TRUE",
                           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  OpenSSL(args);
}

std::string TestCA::SubjectHash() const {
  // openssl ends its output with a newline, which must go before the hash can be part of a file
  // name.
  std::string hash = OpenSSL({"x509", "-hash", "-noout", "-in", cert_});
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash;
}

std::string TestCA::HashedDir() const {
  const std::string dir = dir_.File("hashed");
  std::filesystem::create_directories(dir);
  // OpenSSL looks a CA up by subject hash plus a counter, and this directory holds just one
  // certificate, hence ".0".
  std::filesystem::create_symlink(cert_, dir + "/" + SubjectHash() + ".0");
  return dir;
}

TestCA::Issued TestCA::Issue(std::string_view name, std::string_view san) const {
  const std::string n(name);
  Issued out{dir_.File(n + ".pem"), dir_.File(n + ".key")};
  const std::string csr = dir_.File(n + ".csr");
  // The extensions go into a file for the signing step, because openssl x509 -req does not by
  // default copy any from the request.
  const std::string ext = dir_.Write(n + ".ext", "subjectAltName=" + std::string(san) +
                                                     "\nbasicConstraints=CA:FALSE\n"
                                                     "extendedKeyUsage=serverAuth\n");
  std::vector<std::string> args = {"req"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-keyout", out.key, "-out", csr, "-subj", "/CN=" + n});
  OpenSSL(args);
  // -CAcreateserial makes the CA's serial number file if there is none yet, so the first call
  // needs no setup.
  OpenSSL({"x509", "-req", "-in", csr, "-CA", cert_, "-CAkey", key_, "-CAcreateserial", "-days",
           "2", "-out", out.cert, "-extfile", ext});
  return out;
}

TestCA::Issued TestCA::IssueExpired(std::string_view name, std::string_view san) const {
  const std::string n(name);
  Issued out{dir_.File(n + ".pem"), dir_.File(n + ".key")};
  const std::string csr = dir_.File(n + ".csr");
  std::vector<std::string> args = {"req"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-keyout", out.key, "-out", csr, "-subj", "/CN=" + n});
  OpenSSL(args);
  // Only "openssl ca" takes a start date in the past; it wants a database
  // and a serial file of its own.
  const std::string db = dir_.Write(n + ".index", "");
  const std::string serial = dir_.Write(n + ".serial", "01\n");
  // The [any] policy asks only for a common name, which the request's subject supplies. Other
  // subject fields are not required to match the CA's, as a stricter policy could demand.
  const std::string conf =
      dir_.Write(n + ".cnf", "[ca]\ndefault_ca = test\n[test]\ndatabase = " + db +
                                 "\nserial = " + serial + "\nnew_certs_dir = " + dir_.path() +
                                 "\ncertificate = " + cert_ + "\nprivate_key = " + key_ +
                                 "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                 "x509_extensions = ext\n[any]\ncommonName = supplied\n"
                                 "[ext]\nsubjectAltName = " +
                                 std::string(san) +
                                 "\nbasicConstraints = CA:FALSE\n"
                                 "extendedKeyUsage = serverAuth\n");
  // -batch signs without asking for confirmation, and -notext keeps the readable dump out of the
  // file, leaving only the PEM block.
  OpenSSL({"ca", "-batch", "-config", conf, "-in", csr, "-out", out.cert, "-notext", "-startdate",
           "20200101000000Z", "-enddate", "20200102000000Z"});
  return out;
}

TestCA::Issued TestCA::SelfSigned(std::string_view name, std::string_view san) const {
  const std::string n(name);
  Issued out{dir_.File(n + ".pem"), dir_.File(n + ".key")};
  std::vector<std::string> args = {"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  // req -x509 signs with the new key itself, so there is no request file and the alternative names
  // can be added directly.
  args.insert(args.end(), {"-keyout", out.key, "-out", out.cert, "-days", "2", "-subj", "/CN=" + n,
                           "-addext", "subjectAltName=" + std::string(san)});
  OpenSSL(args);
  return out;
}

}  // namespace harrowlark::testing
