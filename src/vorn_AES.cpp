// The low-level AES calls are deprecated in OpenSSL 3 but still present and
// give the same results as EVP; the warnings are silenced for this file only.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "vorn/utils/encryption.h"

#include <cstring>

#include <openssl/crypto.h>

#include "vorn/Logger.h"

namespace ZBV {

SymmetricCipher::~SymmetricCipher() = default;

namespace {

// AES accepts only these three key lengths; any other is refused before OpenSSL sees the key.
bool valid_key_bits(int key_bits) {
    return key_bits == 128 || key_bits == 192 || key_bits == 256;
}

void log_bad_key(int key_bits) {
    ZLOG_S(VORN_LOG_ERROR, "Invalid AES key size: " << key_bits << " bits\n");
}

// Builds a schedule and reports whether OpenSSL accepted the key.
bool make_enc_key(const void* key, int key_bits, AES_KEY* schedule) {
    // AES_set_encrypt_key returns 0 on success; a null key or a bad length stops the check before
    // the call.
    return key != nullptr && valid_key_bits(key_bits) &&
           AES_set_encrypt_key(static_cast<const unsigned char*>(key), key_bits, schedule) == 0;
}

bool make_dec_key(const void* key, int key_bits, AES_KEY* schedule) {
    return key != nullptr && valid_key_bits(key_bits) &&
           AES_set_decrypt_key(static_cast<const unsigned char*>(key), key_bits, schedule) == 0;
}

// Never hand out plaintext or output of an unset schedule.
void refuse_output(void* out, size_t len) {
    if (out != nullptr && len > 0) std::memset(out, 0, len);
}

bool is_block_multiple(size_t len) {
    return len % AES::BLOCK_SIZE == 0;
}

const unsigned char* bytes(const void* p) {
    return static_cast<const unsigned char*>(p);
}
unsigned char* bytes(void* p) {
    return static_cast<unsigned char*>(p);
}

} // namespace

AES::AES(int key_bits, const void* key, const void* iv)
    : aes_enc_key(), aes_dec_key(), stream_mode(false), ivec(), ivec_ctx(0), m_valid(false) {
    // Both schedules are built up front. The encryption schedule serves CBC encryption and CFB in
    // both directions, and the decryption schedule serves only CBC decryption. If either fails,
    // both are wiped, and every later encrypt or decrypt only zeroes its output.
    m_valid =
        make_enc_key(key, key_bits, &aes_enc_key) && make_dec_key(key, key_bits, &aes_dec_key);
    if (!m_valid) {
        OPENSSL_cleanse(&aes_enc_key, sizeof aes_enc_key);
        OPENSSL_cleanse(&aes_dec_key, sizeof aes_dec_key);
        log_bad_key(key_bits);
    }
    // Without an IV the chaining vector keeps its value-initialised contents.
    if (iv != nullptr) std::memcpy(ivec, iv, BLOCK_SIZE);
}

AES::~AES() {
    OPENSSL_cleanse(&aes_enc_key, sizeof aes_enc_key);
    OPENSSL_cleanse(&aes_dec_key, sizeof aes_dec_key);
    OPENSSL_cleanse(ivec, sizeof ivec);
}

size_t AES::block_size() const {
    return BLOCK_SIZE;
}

bool AES::use_stream_mode(size_t len) {
    // The switch is one-way: once any call passes a length that is not a multiple of BLOCK_SIZE,
    // every later call on this object uses CFB. Example: encrypting 20 bytes selects CFB, and a
    // later 32-byte call still uses CFB.
    if (!is_block_multiple(len)) stream_mode = true;
    return stream_mode;
}

void AES::encrypt(const void* in, void* out, size_t len) {
    if (!m_valid) {
        refuse_output(out, len);
        return;
    }
    // ivec is updated by each call, so successive calls continue one chain; ivec_ctx keeps the
    // offset within the current CFB block across calls.
    if (use_stream_mode(len)) {
        AES_cfb128_encrypt(bytes(in), bytes(out), len, &aes_enc_key, ivec, &ivec_ctx, AES_ENCRYPT);
    } else {
        AES_cbc_encrypt(bytes(in), bytes(out), len, &aes_enc_key, ivec, AES_ENCRYPT);
    }
}

void AES::decrypt(const void* in, void* out, size_t len) {
    if (!m_valid) {
        refuse_output(out, len);
        return;
    }
    // CFB runs the block cipher forwards in both directions.
    if (use_stream_mode(len)) {
        AES_cfb128_encrypt(bytes(in), bytes(out), len, &aes_enc_key, ivec, &ivec_ctx, AES_DECRYPT);
    } else {
        // CBC decryption is the only case that needs the decryption schedule.
        AES_cbc_encrypt(bytes(in), bytes(out), len, &aes_dec_key, ivec, AES_DECRYPT);
    }
}

namespace {

// Builds a schedule for this call only and wipes it afterwards. Returns -1 with zeroed output when
// the key is refused, else 0. The caller's ivec is updated in place, so passing it to the next
// call continues the chain.
int one_shot(const void* in, void* out, size_t len, int key_bits, const void* key,
             unsigned char* ivec, int* num, int direction) {
    AES_KEY schedule;
    int local_num = 0;
    // Without a caller-supplied position, the CFB offset starts at 0 and is discarded when the
    // call ends.
    int* pos = num != nullptr ? num : &local_num;
    // Unlike the object form, the mode is chosen per call from the length alone: 32 bytes use CBC
    // and 33 bytes use CFB.
    const bool cfb = !is_block_multiple(len);
    const bool use_dec_schedule = !cfb && direction == AES_DECRYPT;
    const bool ok = use_dec_schedule ? make_dec_key(key, key_bits, &schedule)
                                     : make_enc_key(key, key_bits, &schedule);
    if (!ok) {
        OPENSSL_cleanse(&schedule, sizeof schedule);
        log_bad_key(key_bits);
        refuse_output(out, len);
        return -1;
    }
    if (cfb) {
        AES_cfb128_encrypt(bytes(in), bytes(out), len, &schedule, ivec, pos, direction);
    } else {
        AES_cbc_encrypt(bytes(in), bytes(out), len, &schedule, ivec, direction);
    }
    OPENSSL_cleanse(&schedule, sizeof schedule);
    return 0;
}

} // namespace

int AES::encrypt(const void* in, void* out, size_t len, int key_bits, const void* key,
                 unsigned char* iv, int* num) {
    return one_shot(in, out, len, key_bits, key, iv, num, AES_ENCRYPT);
}

int AES::decrypt(const void* in, void* out, size_t len, int key_bits, const void* key,
                 unsigned char* iv, int* num) {
    return one_shot(in, out, len, key_bits, key, iv, num, AES_DECRYPT);
}

} // namespace ZBV
