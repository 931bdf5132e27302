// The enrollment client against real TLS servers on the loopback interface,
// with certificates made for each test.
#include "identity/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Deleters that let unique_ptr free OpenSSL keys and certificates on every exit, including an
// ASSERT that returns early.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A fresh P-256 key pair; every server certificate here shares one key, so only the certificate
// differs between cases.
Key make_key() { return Key(EVP_EC_gen("P-256")); }

// A certificate for `alt_name` ("IP:…" or "DNS:…") signed by issuer, or by
// its own key when there is none; a CA certificate when is_ca.
Cert make_cert(const std::string& common_name, const std::string& alt_name, EVP_PKEY* key, X509* issuer,
               EVP_PKEY* issuer_key, bool is_ca) {
  Cert cert(X509_new());
  // Version 2 means X.509 v3, the version that can carry the extensions added below.
  X509_set_version(cert.get(), 2);
  // Shared by every call, so each certificate made in this process gets its own serial number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour before now until a day after, so every certificate is current while the
  // test runs.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // A failing ASSERT here returns only from the lambda; the test is marked failed and the
    // certificate is still built.
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext keeps its own copy, so the made extension is freed at once.
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  add(NID_key_usage, is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (!alt_name.empty()) add(NID_subject_alt_name, alt_name);
  // Signed by the issuer's key, or by the certificate's own key when it has no issuer.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // Points data into the BIO's memory; the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// An HTTPS server on a free loopback port that answers GET /fine with "[1]". The constructor
// returns only once it is listening, and the destructor stops it and joins its thread.
class TlsServer {
 public:
  TlsServer(X509* cert, EVP_PKEY* key) : server_(cert, key) {
    server_.Get("/fine", [](auto&, httplib::Response& res) { res.set_content("[1]", "application/json"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/fine"; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClientTls, RefusesServersItCannotVerify) {
  const Key ca_key = make_key();
  const Cert ca = make_cert("Test Root", "", ca_key.get(), nullptr, nullptr, true);
  const std::string ca_pem = pem_of(ca.get());
  const Key key = make_key();
  const Cert self_signed = make_cert("127.0.0.1", "IP:127.0.0.1", key.get(), nullptr, nullptr, false);
  const Cert for_other_host = make_cert("wrong.example", "DNS:wrong.example", key.get(), ca.get(), ca_key.get(), false);
  const Cert for_this_host = make_cert("127.0.0.1", "IP:127.0.0.1", key.get(), ca.get(), ca_key.get(), false);

  struct Case {
    const char* name;
    X509* cert;
    // Whether the client also trusts the test root; the outcome follows from chain and host name
    // together.
    bool trust_test_root;  // else the built-in roots alone
    bool accepted;
  };
  const Case cases[] = {
      {"self-signed, built-in roots", self_signed.get(), false, false},
      {"self-signed, another root trusted", self_signed.get(), true, false},
      {"another host's certificate", for_other_host.get(), true, false},
      {"this host's certificate from a trusted root", for_this_host.get(), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.cert, key.get());
    // A 10 s timeout either way; only the second form adds the test root's PEM to the roots the
    // client trusts.
    auto client = c.trust_test_root ? HttpClient::build(10s, ca_pem) : HttpClient::build(10s);
    ASSERT_TRUE(client);
    auto reply = client->get(server.url());
    if (c.accepted) {
      ASSERT_TRUE(reply) << reply.error().display_chain();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(*reply->body, "[1]");
    } else {
      ASSERT_FALSE(reply);
      // The top-level message names only the URL; the reason is in the single cause below.
      EXPECT_EQ(reply.error().message, "error sending request for url (" + server.url() + ")");
      ASSERT_EQ(reply.error().causes.size(), 1u);
      // A certificate the client cannot chain fails with "certificate" in the cause; a certificate
      // for another host fails on the subject name.
      EXPECT_THAT(reply.error().causes[0], ::testing::AnyOf(HasSubstr("certificate"), HasSubstr("subject name")));
    }
  }
}

}  // namespace
}  // namespace corvane
