#pragma once
// The client side of the login's Diffie-Hellman key agreement, on the TLS
// library's current key-exchange interfaces (EVP_PKEY built from OSSL_PARAM
// data, EVP_PKEY_derive). Every value comes from the server and is checked
// before any key is derived.

#include <string>
#include <vector>

namespace ZBV {

struct DhAgreement {
    std::string client_public_hex;     // upper-case hexadecimal digits
    std::vector<unsigned char> secret; // big-endian, without leading zero bytes
    size_t prime_bytes = 0;            // 128, 192 or 256

    DhAgreement() = default;
    DhAgreement(const DhAgreement&) = delete;
    DhAgreement& operator=(const DhAgreement&) = delete;
    ~DhAgreement(); // wipes the secret
};

enum DhResult {
    DH_OK = 0,
    DH_BAD_INPUT,     // a text is not a hexadecimal number, the prime is not 1024, 1536
                      // or 2048 bits or not prime, or g or y lies outside 1 < v < p-1
    DH_LIBRARY_ERROR, // the TLS library failed; *error holds its text
};

// key_slot receives the client's key pair (an EVP_PKEY*, also on failure once
// made); the caller frees it.
DhResult dh_agree(const std::string& generator_hex, const std::string& prime_hex,
                  const std::string& server_public_hex, void** key_slot, DhAgreement* out,
                  std::string* error);

// True when text is a non-empty run of hexadecimal digits.
bool is_hex_number(const std::string& text);

} // namespace ZBV
