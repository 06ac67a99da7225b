#pragma once

#include <cstddef>

#include <openssl/aes.h>

#include "vorn/export.h"

namespace ZBV {

// A block cipher that keeps its own running state between calls.
class VORN_EXPORT SymmetricCipher {
public:
    SymmetricCipher() = default;
    SymmetricCipher(const SymmetricCipher&) = default;
    SymmetricCipher& operator=(const SymmetricCipher&) = default;

    virtual size_t block_size() const = 0;
    virtual void encrypt(const void* in, void* out, size_t len) = 0;
    virtual void decrypt(const void* in, void* out, size_t len) = 0;
    virtual ~SymmetricCipher();
};

// AES with a 16-byte running IV: CBC while every length is a multiple of 16,
// CFB-128 from the first other length on, for the rest of the object's life.
// Encryption and decryption share the IV, so one object serves one stream.
//
// A key size other than 128, 192 or 256 bits makes an invalid object
// (valid() false): its encrypt and decrypt then write zero bytes instead of
// running over an unset key schedule.
class VORN_EXPORT AES : public SymmetricCipher {
public:
    static constexpr size_t BLOCK_SIZE = 16;

    AES(int key_bits, const void* key, const void* ivec);
    AES(const AES&) = default;
    AES& operator=(const AES&) = default;
    ~AES() override;

    size_t block_size() const override;
    void encrypt(const void* in, void* out, size_t len) override;
    void decrypt(const void* in, void* out, size_t len) override;

    bool valid() const { return m_valid; }
    bool stream_mode_active() const { return stream_mode; }

    // One-shot forms without object state: CBC when len is a multiple of 16,
    // else CFB-128 from *num (0 when num is null). ivec (16 bytes) and *num
    // are updated in place. Result 0, or -1 for an invalid key size (the
    // output is then zeroed and the IV left alone).
    static int encrypt(const void* in, void* out, size_t len, int key_bits, const void* key,
                       unsigned char* ivec, int* num);
    static int decrypt(const void* in, void* out, size_t len, int key_bits, const void* key,
                       unsigned char* ivec, int* num);

private:
    AES_KEY aes_enc_key;
    AES_KEY aes_dec_key;
    bool stream_mode;
    unsigned char ivec[BLOCK_SIZE];
    int ivec_ctx;
    bool m_valid;

    bool use_stream_mode(size_t len);
};

} // namespace ZBV
