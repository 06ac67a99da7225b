/*
 * Checks ZBV::AES against the fixed vectors below for all three key sizes. It covers an object
 * that keeps its running state between calls and the static one-shot calls that keep that state in
 * the caller's IV and position. An object stays in CBC while every call so far has been a whole
 * number of 16-byte blocks. The first call of any other length switches it to CFB-128 for the rest
 * of its life, with the last cipher block as the feedback. Each case builds fresh objects, since
 * every encrypt or decrypt advances that state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorn/utils/encryption.h"

using ZBV::AES;

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two digits at a time; a lone trailing digit is dropped, since the loop needs both
// characters of a pair.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Lowercase digits, so results compare as strings with the lowercase vectors below.
std::string to_hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// NIST SP 800-38A, F.2 (CBC) and F.3.13-F.3.18 (CFB128).
const char* const IV = "000102030405060708090a0b0c0d0e0f";
// Four 16-byte blocks; every split in the tests sums to these 64 bytes.
const char* const PLAIN =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";

// One key size: cbc and cfb are the expected 64-byte ciphertexts of PLAIN under key and IV, each
// in hex.
struct NistCase {
    const char* name;
    int bits;
    const char* key;
    const char* cbc;
    const char* cfb;
};

const NistCase NIST[] = {
    {"AES128", 128, "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"AES192", 192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd",
     "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
     "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
    {"AES256", 256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
};

// Runs the object over `in` in consecutive calls of the given lengths.
Bytes run_pieces(AES& aes, const Bytes& in, const std::vector<size_t>& pieces, bool encrypt) {
    // Output is sized to the whole input, so the pieces must add up to in.size(), as the check
    // after the loop confirms.
    Bytes out(in.size());
    size_t at = 0;
    for (size_t len : pieces) {
        if (encrypt) {
            aes.encrypt(in.data() + at, out.data() + at, len);
        } else {
            aes.decrypt(in.data() + at, out.data() + at, len);
        }
        at += len;
    }
    EXPECT_EQ(at, in.size());
    return out;
}

class AesNist : public ::testing::TestWithParam<NistCase> {
protected:
    Bytes key() const { return from_hex(GetParam().key); }
    Bytes iv() const { return from_hex(IV); }
    // The key and IV vectors are temporaries that end with this full expression, so the object
    // must take its own copies of both while it is constructed.
    AES fresh() const { return AES(GetParam().bits, key().data(), iv().data()); }
};

// CBC in whole blocks, in one call and in pieces, both directions.
TEST_P(AesNist, CbcVectors) {
    // Every split is of whole blocks, so the object must stay in CBC throughout and give the same
    // ciphertext however the 64 bytes are cut.
    const Bytes plain = from_hex(PLAIN);
    const std::vector<std::vector<size_t>> splits = {{64}, {16, 16, 16, 16}, {32, 32}, {48, 16}};
    for (const auto& split : splits) {
        AES enc = fresh();
        EXPECT_EQ(to_hex(run_pieces(enc, plain, split, true)), GetParam().cbc);
        EXPECT_FALSE(enc.stream_mode_active());
        AES dec = fresh();
        EXPECT_EQ(to_hex(run_pieces(dec, from_hex(GetParam().cbc), split, false)), PLAIN);
    }
}

// A first length that is no multiple of 16 switches to CFB-128 for good:
// every later call, even of whole blocks, continues the same keystream.
TEST_P(AesNist, CfbVectorsAfterSwitch) {
    // Each split starts with a length that is no multiple of 16; in {15, 1, 16, 32} the later
    // whole-block calls start mid-block in the keystream, so matching the vector shows the
    // position is carried.
    const Bytes plain = from_hex(PLAIN);
    const std::vector<std::vector<size_t>> splits = {
        {10, 16, 38}, {1, 63}, {15, 1, 16, 32}, {63, 1}};
    for (const auto& split : splits) {
        AES enc = fresh();
        EXPECT_EQ(to_hex(run_pieces(enc, plain, split, true)), GetParam().cfb);
        EXPECT_TRUE(enc.stream_mode_active());
        AES dec = fresh();
        EXPECT_EQ(to_hex(run_pieces(dec, from_hex(GetParam().cfb), split, false)), PLAIN);
    }
}

TEST_P(AesNist, InPlace) {
    // Input and output share one buffer, so each block must be read before it is overwritten.
    Bytes buf = from_hex(PLAIN);
    AES cbc = fresh();
    cbc.encrypt(buf.data(), buf.data(), 32);
    cbc.encrypt(buf.data() + 32, buf.data() + 32, 32);
    EXPECT_EQ(to_hex(buf), GetParam().cbc);

    buf = from_hex(PLAIN);
    AES cfb = fresh();
    cfb.encrypt(buf.data(), buf.data(), 7);
    cfb.encrypt(buf.data() + 7, buf.data() + 7, 57);
    EXPECT_EQ(to_hex(buf), GetParam().cfb);

    // Decrypts the CFB ciphertext left in buf, in place and with the same 7 + 57 cut.
    AES back = fresh();
    back.decrypt(buf.data(), buf.data(), 7);
    back.decrypt(buf.data() + 7, buf.data() + 7, 57);
    EXPECT_EQ(to_hex(buf), PLAIN);
}

TEST_P(AesNist, StaticOneShots) {
    const Bytes plain = from_hex(PLAIN);
    const Bytes key_bytes = key();

    // Whole blocks: CBC, the last cipher block stays in the caller's IV.
    Bytes ivec = iv();
    Bytes out(64);
    ASSERT_EQ(AES::encrypt(plain.data(), out.data(), 64, GetParam().bits, key_bytes.data(),
                           ivec.data(), nullptr),
              0);
    EXPECT_EQ(to_hex(out), GetParam().cbc);
    // Hex offset 96 is byte 48, the start of the fourth cipher block: the static call leaves the
    // last cipher block in ivec, ready to chain a next call.
    EXPECT_EQ(to_hex(ivec), std::string(GetParam().cbc).substr(96));

    // ivec is reset before each call sequence, since every call updates it.
    ivec = iv();
    Bytes back(64);
    ASSERT_EQ(AES::decrypt(out.data(), back.data(), 64, GetParam().bits, key_bytes.data(),
                           ivec.data(), nullptr),
              0);
    EXPECT_EQ(to_hex(back), PLAIN);

    // 20 bytes with no position: CFB-128 from position 0.
    ivec = iv();
    Bytes cfb(20);
    ASSERT_EQ(AES::encrypt(plain.data(), cfb.data(), 20, GetParam().bits, key_bytes.data(),
                           ivec.data(), nullptr),
              0);
    // 20 bytes are 40 hex digits, the start of the CFB vector.
    EXPECT_EQ(to_hex(cfb), std::string(GetParam().cfb).substr(0, 40));

    // With a position the caller continues the stream: 20 + 44 bytes.
    ivec = iv();
    int num = 0;
    Bytes whole(64);
    ASSERT_EQ(AES::encrypt(plain.data(), whole.data(), 20, GetParam().bits, key_bytes.data(),
                           ivec.data(), &num),
              0);
    // After 20 bytes the keystream is 4 bytes into its second block (20 - 16); the next call
    // resumes from num together with ivec.
    EXPECT_EQ(num, 4);
    ASSERT_EQ(AES::encrypt(plain.data() + 20, whole.data() + 20, 44, GetParam().bits,
                           key_bytes.data(), ivec.data(), &num),
              0);
    EXPECT_EQ(to_hex(whole), GetParam().cfb);

    // Both ivec and num are reset, so decryption walks the same stream from its start.
    ivec = iv();
    num = 0;
    ASSERT_EQ(AES::decrypt(whole.data(), back.data(), 20, GetParam().bits, key_bytes.data(),
                           ivec.data(), &num),
              0);
    ASSERT_EQ(AES::decrypt(whole.data() + 20, back.data() + 20, 44, GetParam().bits,
                           key_bytes.data(), ivec.data(), &num),
              0);
    EXPECT_EQ(to_hex(back), PLAIN);
}

// Names each instance after its key size, e.g. CbcVectors/AES128.
INSTANTIATE_TEST_SUITE_P(Nist, AesNist, ::testing::ValuesIn(NIST),
                         [](const ::testing::TestParamInfo<NistCase>& info) {
                             return info.param.name;
                         });

// A CBC phase followed by the switch: the CFB part starts from the last
// cipher block, as one continuous stream that a fresh object inverts.
TEST(Aes, CbcThenCfbRoundTrip) {
    const Bytes key = from_hex(NIST[0].key);
    const Bytes iv = from_hex(IV);
    const Bytes plain = from_hex(PLAIN);
    AES enc(128, key.data(), iv.data());
    // The 16 keeps CBC, the 10 switches to CFB, and the last two calls continue that stream.
    const Bytes cipher = run_pieces(enc, plain, {16, 10, 16, 22}, true);
    // The first block is plain CBC.
    EXPECT_EQ(to_hex(cipher).substr(0, 32), std::string(NIST[0].cbc).substr(0, 32));
    // The rest is CFB-128 from IV = first cipher block.
    Bytes ivec(cipher.begin(), cipher.begin() + 16);
    // Rebuilds the 48-byte tail with the static CFB call seeded with the first cipher block,
    // carrying num from the 10-byte call into the 38-byte one.
    Bytes tail(48);
    int num = 0;
    ASSERT_EQ(AES::encrypt(plain.data() + 16, tail.data(), 10, 128, key.data(), ivec.data(), &num),
              0);
    ASSERT_EQ(
        AES::encrypt(plain.data() + 26, tail.data() + 10, 38, 128, key.data(), ivec.data(), &num),
        0);
    EXPECT_EQ(Bytes(cipher.begin() + 16, cipher.end()), tail);

    // A fresh object given the same cuts makes the same switch, so it inverts both phases.
    AES dec(128, key.data(), iv.data());
    EXPECT_EQ(run_pieces(dec, cipher, {16, 10, 16, 22}, false), plain);
}

TEST(Aes, BlockSize) {
    const Bytes key(16, 1), iv(16, 2);
    AES aes(128, key.data(), iv.data());
    EXPECT_EQ(aes.block_size(), 16u);
    EXPECT_EQ(AES::BLOCK_SIZE, 16u);
    // The block size reads the same through the SymmetricCipher base.
    ZBV::SymmetricCipher& cipher = aes;
    EXPECT_EQ(cipher.block_size(), 16u);
}

// An invalid key size must never encrypt with an unset schedule, nor pass
// the plaintext through.
TEST(Aes, InvalidKeySizeRefused) {
    const Bytes key(64, 0x5a), iv(16, 0);
    // Sizes that are no AES key length, including zero and negative ones; the key buffer holds 64
    // bytes, enough for any size listed.
    for (int bits : {0, 64, 127, 129, 512, -128}) {
        SCOPED_TRACE(bits);
        AES aes(bits, key.data(), iv.data());
        EXPECT_FALSE(aes.valid());
        // A refused object writes zeros in place of output, for whole blocks and odd lengths
        // alike, so the plaintext never comes through.
        Bytes buf(32, 0x41);
        aes.encrypt(buf.data(), buf.data(), buf.size());
        EXPECT_EQ(buf, Bytes(32, 0));
        Bytes odd(5, 0x41);
        aes.decrypt(odd.data(), odd.data(), odd.size());
        EXPECT_EQ(odd, Bytes(5, 0));

        // The static call returns -1, zeroes its output the same way and leaves the caller's IV
        // untouched.
        Bytes ivec = iv;
        Bytes out(20, 0x41);
        EXPECT_EQ(AES::encrypt(out.data(), out.data(), out.size(), bits, key.data(), ivec.data(),
                               nullptr),
                  -1);
        EXPECT_EQ(out, Bytes(20, 0));
        EXPECT_EQ(ivec, iv);
    }
    // A null key is refused even at a valid size.
    AES no_key(128, nullptr, iv.data());
    EXPECT_FALSE(no_key.valid());
    for (int bits : {128, 192, 256}) EXPECT_TRUE(AES(bits, key.data(), iv.data()).valid());
}

// Copies carry the whole running state.
TEST(Aes, CopyContinuesStream) {
    const Bytes key = from_hex(NIST[0].key);
    const Bytes iv = from_hex(IV);
    const Bytes plain = from_hex(PLAIN);
    AES first(128, key.data(), iv.data());
    Bytes out(64);
    // These 10 bytes switch the original into CFB mid-block; the copy must carry the mode,
    // feedback and position for its 54 bytes to complete the vector.
    first.encrypt(plain.data(), out.data(), 10);
    AES copy(first);
    copy.encrypt(plain.data() + 10, out.data() + 10, 54);
    EXPECT_EQ(to_hex(out), NIST[0].cfb);
}

} // namespace
