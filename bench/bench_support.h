// What the benchmark drivers share: a failure that undoes what a run set up (servers to stop,
// its work directory) before the process ends, timing and medians, a work directory under the
// system's temporary directory, a file system sync before a timed stage, and a minted
// identity written as the PEM files a baseline server reads. Header only; one driver per
// process, on its main thread.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "apps/host-http/src/identity.h"
#include "toolkit/src/fs.h"

namespace orrelwick::bench {

// What a failed run must still undo, newest last.
inline std::vector<std::function<void()>>& undo_on_failure() {
  static std::vector<std::function<void()>> steps;
  return steps;
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  auto& steps = undo_on_failure();
  while (!steps.empty()) {
    auto step = std::move(steps.back());
    steps.pop_back();
    step();
  }
  std::exit(1);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A fresh directory under the system's temporary directory, removed with its contents.
class WorkDir {
 public:
  explicit WorkDir(const std::string& stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    path_ = pattern;
  }
  ~WorkDir() { remove(); }
  void remove() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Flushes every dirty page of the file system that holds `dir`.
inline void sync_file_system(const std::filesystem::path& dir) {
  auto fd = toolkit::open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd || ::syncfs(fd->get()) != 0) fail("syncfs " + dir.string());
}

// The DER certificate and PKCS#8 key as the PEM files a baseline server reads.
inline void write_pem_identity(const host::HostIdentity& identity,
                               const std::filesystem::path& cert_path,
                               const std::filesystem::path& key_path) {
  const unsigned char* cursor = identity.cert_der.data();
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(identity.cert_der.size()));
  cursor = identity.key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(identity.key_der.size()));
  if (cert == nullptr || key == nullptr) fail("unreadable minted identity");
  FILE* out = std::fopen(cert_path.c_str(), "w");
  if (out == nullptr || PEM_write_X509(out, cert) != 1) fail("write " + cert_path.string());
  std::fclose(out);
  out = std::fopen(key_path.c_str(), "w");
  if (out == nullptr ||
      PEM_write_PKCS8PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("write " + key_path.string());
  }
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace orrelwick::bench
