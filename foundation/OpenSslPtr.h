// Owning pointers for OpenSSL objects: std::unique_ptr with the object's own
// free function as deleter, so every way out of a function frees it.
// Header only; holds no state. The usual unique_ptr rules apply: one owner,
// no sharing between threads without the owner's own lock.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace pl::ossl {

// Calls Free on a non-null pointer (the OpenSSL free functions accept null
// too, but unique_ptr never passes it).
template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using Ptr = std::unique_ptr<T, OpenSslFree<Free>>;

using Pkey = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = Ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Mac = Ptr<EVP_MAC, EVP_MAC_free>;
using MacCtx = Ptr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using Kdf = Ptr<EVP_KDF, EVP_KDF_free>;
using KdfCtx = Ptr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Bn = Ptr<BIGNUM, BN_free>;
// For a BIGNUM that holds a secret: wiped before it is freed.
using SecretBn = Ptr<BIGNUM, BN_clear_free>;
using EcdsaSig = Ptr<ECDSA_SIG, ECDSA_SIG_free>;
using EcGroup = Ptr<EC_GROUP, EC_GROUP_free>;
using EcPoint = Ptr<EC_POINT, EC_POINT_free>;
using ParamBld = Ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Ptr<OSSL_PARAM, OSSL_PARAM_free>;
using Bio = Ptr<BIO, BIO_free>;
using X509 = Ptr<::X509, X509_free>;
using Ssl = Ptr<SSL, SSL_free>;
using SslCtx = Ptr<SSL_CTX, SSL_CTX_free>;

}  // namespace pl::ossl
