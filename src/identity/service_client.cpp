#include "identity/service_client.h"

#include "base/file_io.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace corvane {

namespace {

// Enrollment and renewal threads install through the one temporary file;
// serialising the write and the rename keeps two installs from mixing their
// bytes in it, and orders a revocation's deletion against them.
std::mutex& identity_file_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<IdentityCertificate> fetch_identity_certificate(HttpReply reply) {
  if (!reply.body) return std::move(reply.body).error();
  auto cert = parse_identity_certificate(*reply.body);
  if (!cert) return body_decode_error(cert.error().display());
  return cert;
}

bool is_bound_to_key(const IdentityCertificate& cert, std::string_view public_key_b64) {
  return cert.claim.public_key_b64 == public_key_b64;
}

std::filesystem::path tmp_sibling_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

std::optional<InstallFailure> install_identity_file(const IdentityCertificate& cert,
                                                    const std::filesystem::path& identity_path) {
  const std::filesystem::path tmp = tmp_sibling_path(identity_path);
  std::lock_guard lock(identity_file_mutex());
  if (auto st = write_new_file(tmp, identity_certificate_to_json_pretty(cert), 0666); !st) {
    return InstallFailure{InstallStep::write_tmp, std::move(st).error()};
  }
  if (std::rename(tmp.c_str(), identity_path.c_str()) != 0) {
    return InstallFailure{InstallStep::rename, os_error(errno)};
  }
  return std::nullopt;
}

void remove_identity_file(const std::filesystem::path& identity_path) {
  std::lock_guard lock(identity_file_mutex());
  std::error_code ignored;
  std::filesystem::remove(identity_path, ignored);
}

}  // namespace corvane
