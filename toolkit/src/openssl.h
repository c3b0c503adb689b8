// OpenSSL objects held as unique_ptr with stateless deleters, and OpenSSL's error queue as
// text. The TLS handles (SSL, SSL_CTX, SSL_SESSION) need libssl in the program that uses
// them; the toolkit itself links only libcrypto.
#pragma once

#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "toolkit/src/handle.h"

namespace orrelwick::toolkit {

// Memory that OpenSSL allocated for the caller (i2d_* output and the like). OPENSSL_free
// is a macro, hence its own deleter.
struct OpensslFree {
  void operator()(void* memory) const noexcept { OPENSSL_free(memory); }
};

using SslHandle = std::unique_ptr<SSL, FreeWith<SSL_free>>;
using SslCtxHandle = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using SslSessionHandle = std::unique_ptr<SSL_SESSION, FreeWith<SSL_SESSION_free>>;
using X509Handle = std::unique_ptr<X509, FreeWith<X509_free>>;
using X509NameHandle = std::unique_ptr<X509_NAME, FreeWith<X509_NAME_free>>;
using PkeyHandle = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using Pkcs8Handle = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO_free>>;
using BignumHandle = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using MdCtxHandle = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using MacHandle = std::unique_ptr<EVP_MAC, FreeWith<EVP_MAC_free>>;
using MacCtxHandle = std::unique_ptr<EVP_MAC_CTX, FreeWith<EVP_MAC_CTX_free>>;
using KdfHandle = std::unique_ptr<EVP_KDF, FreeWith<EVP_KDF_free>>;
using KdfCtxHandle = std::unique_ptr<EVP_KDF_CTX, FreeWith<EVP_KDF_CTX_free>>;
using CipherCtxHandle = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;
using EncoderCtxHandle = std::unique_ptr<OSSL_ENCODER_CTX, FreeWith<OSSL_ENCODER_CTX_free>>;
template <class T>
using OpensslBytes = std::unique_ptr<T, OpensslFree>;

// This thread's OpenSSL error queue as one text, the oldest error first and "; " between
// them; the queue is left empty. `if_empty` when the queue held nothing.
std::string openssl_error_text(std::string_view if_empty = {});

}  // namespace orrelwick::toolkit
