// Client side of the login's Diffie-Hellman key agreement (OpenSSL 3 EVP).
// The deprecated DH_* calls are replaced: parameters and the server's value
// become EVP_PKEYs through OSSL_PARAM data, the secret comes from
// EVP_PKEY_derive without padding, which is DH_compute_key's byte convention.
#include "vorn/private/DiffieHellman.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cctype>
#include <memory>

namespace ZBV {

namespace {

// These deleters let unique_ptr own each OpenSSL object, so every early return in dh_agree frees
// what was built so far.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PctxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

// The longest prime accepted is 2048 bits: 512 digits, plus a few leading zeros.
const size_t kMaxHexDigits = 600;

// BN_hex2bn returns the number of hex digits it consumed. Requiring that count to equal the text
// length makes sure the whole string was read. Non-hex text, text over kMaxHexDigits, or a partial
// parse gives an empty Bn.
Bn parse_hex(const std::string& text) {
    if (!is_hex_number(text) || text.size() > kMaxHexDigits) return Bn();
    BIGNUM* b = nullptr;
    if (BN_hex2bn(&b, text.c_str()) != static_cast<int>(text.size())) {
        BN_free(b);
        return Bn();
    }
    return Bn(b);
}

// 1 < v < p - 1
bool in_open_range(const BIGNUM* v, const BIGNUM* p) {
    // The check works on a copy, so p is left unchanged. For p = 23, only values 2 to 21 pass.
    Bn p_minus_1(BN_dup(p));
    if (!p_minus_1 || !BN_sub_word(p_minus_1.get(), 1)) return false;
    return BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, p_minus_1.get()) < 0;
}

// Takes the oldest queued error, then empties the queue, so a later call does not report a stale
// entry.
std::string library_error() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return std::to_string(e) + " desc: " + text;
}

// With pub null, the key holds only the domain parameters, used for key generation. With pub, it
// is the peer's public key, used for the check and the derivation.
Pkey make_key(const BIGNUM* p, const BIGNUM* g, const BIGNUM* pub) {
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g) ||
        (pub && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub)))
        return Pkey();
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                          params.get()) <= 0)
        return Pkey();
    return Pkey(key);
}

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// BN_check_prime returns 1 for a probable prime, 0 for a composite and -1 on error. Anything other
// than 1 is refused.
bool is_probable_prime(const BIGNUM* p) {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    return ctx && BN_check_prime(p, ctx.get(), nullptr) == 1;
}

} // namespace

// Wipes the shared secret before its storage is released.
DhAgreement::~DhAgreement() {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

bool is_hex_number(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!std::isxdigit(c)) return false;
    return true;
}

// The three inputs are parsed, checked for size and range, and checked for primality before any
// key is built. The server value then passes the library's public-value check, an own key pair is
// generated, the secret is derived, and the own public value is returned as hex. The generated key
// is not freed here; it is handed back through key_slot.
DhResult dh_agree(const std::string& generator_hex, const std::string& prime_hex,
                  const std::string& server_public_hex, void** key_slot, DhAgreement* out,
                  std::string* error) {
    Bn p = parse_hex(prime_hex);
    Bn g = parse_hex(generator_hex);
    Bn y = parse_hex(server_public_hex);
    if (!p || !g || !y) {
        *error = "parameters are not hexadecimal numbers";
        return DH_BAD_INPUT;
    }
    // Leading zeros do not count, so a 600-digit text with leading zeros can still be a 2048-bit
    // prime.
    const int bits = BN_num_bits(p.get());
    if (bits != 1024 && bits != 1536 && bits != 2048) {
        *error = "prime of " + std::to_string(bits) + " bits";
        return DH_BAD_INPUT;
    }
    if (!in_open_range(g.get(), p.get()) || !in_open_range(y.get(), p.get())) {
        *error = "generator or server value out of range";
        return DH_BAD_INPUT;
    }
    // A composite modulus makes no group: the secret could be found from the
    // exchanged values. The TLS library's own primality test decides.
    if (!is_probable_prime(p.get())) {
        ERR_clear_error();
        *error = "modulus is not prime";
        return DH_BAD_INPUT;
    }
    // Clears errors left by parsing and the primality test, so library_error reports only what
    // make_key raises.
    ERR_clear_error();
    Pkey domain = make_key(p.get(), g.get(), nullptr);
    Pkey peer = make_key(p.get(), g.get(), y.get());
    if (!domain || !peer) {
        *error = library_error();
        return DH_LIBRARY_ERROR;
    }
    // The TLS library's own public-value check as well.
    Pctx check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        ERR_clear_error();
        *error = "server value refused by the public-value check";
        return DH_BAD_INPUT;
    }
    Pctx gen(EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), nullptr));
    EVP_PKEY* own = nullptr;
    if (!gen || EVP_PKEY_keygen_init(gen.get()) <= 0 || EVP_PKEY_generate(gen.get(), &own) <= 0) {
        *error = library_error();
        return DH_LIBRARY_ERROR;
    }
    *key_slot = own;

    Pctx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    size_t len = 0;
    // Padding is turned off before the first EVP_PKEY_derive call. That call, with a null buffer,
    // only reports the largest secret length.
    if (!derive || EVP_PKEY_derive_init(derive.get()) <= 0 ||
        EVP_PKEY_CTX_set_dh_pad(derive.get(), 0) <= 0 ||
        EVP_PKEY_derive_set_peer(derive.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(derive.get(), nullptr, &len) <= 0) {
        *error = library_error();
        return DH_LIBRARY_ERROR;
    }
    out->secret.assign(len, 0);
    if (EVP_PKEY_derive(derive.get(), out->secret.data(), &len) <= 0) {
        *error = library_error();
        return DH_LIBRARY_ERROR;
    }
    // The second derive may write fewer bytes than the reported maximum.
    out->secret.resize(len);
    // Without padding there are no leading zero bytes; make sure of it.
    size_t zeros = 0;
    while (zeros < out->secret.size() && out->secret[zeros] == 0) ++zeros;
    out->secret.erase(out->secret.begin(), out->secret.begin() + static_cast<long>(zeros));

    BIGNUM* pub = nullptr;
    if (EVP_PKEY_get_bn_param(own, OSSL_PKEY_PARAM_PUB_KEY, &pub) <= 0) {
        *error = library_error();
        return DH_LIBRARY_ERROR;
    }
    char* hex = BN_bn2hex(pub);
    BN_free(pub);
    if (!hex) {
        *error = library_error();
        return DH_LIBRARY_ERROR;
    }
    out->client_public_hex = hex;
    OPENSSL_free(hex);
    // Holds the prime's size in bytes, for example 1536 bits gives 192.
    out->prime_bytes = static_cast<size_t>(bits / 8);
    return DH_OK;
}

} // namespace ZBV
