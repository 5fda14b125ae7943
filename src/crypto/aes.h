#ifndef ORRINDEL_CRYPTO_AES_H
#define ORRINDEL_CRYPTO_AES_H

#include <cstddef>
#include <cstdint>

static constexpr int AES_BLOCKSIZE = 16;
static constexpr int AES256_KEYSIZE = 32;

/** One AES round key (or state) in bit-sliced form: slice b holds bit b of each of the 16 bytes. */
struct AesSlicedBlock {
    uint16_t slice[8];
};

/** FIPS 197 key expansion of an Nk-word key into Nr + 1 sliced round keys. */
void AesExpandKey(AesSlicedBlock* round_keys, const unsigned char* key, int nk, int nr);
/** The cipher (or inverse cipher) over `blocks` consecutive 16-byte blocks, each on its own.
 *  Neither the time taken nor the memory touched depends on the key or the data. */
void AesEncryptBlocks(const AesSlicedBlock* round_keys, int nr, unsigned char* out, const unsigned char* in, size_t blocks);
void AesDecryptBlocks(const AesSlicedBlock* round_keys, int nr, unsigned char* out, const unsigned char* in, size_t blocks);

/** AES-256 encryption of single blocks. Holds the round keys and wipes them when destroyed. Not copyable. */
class Aes256BlockEncryptor
{
public:
    explicit Aes256BlockEncryptor(const unsigned char key[AES256_KEYSIZE]);
    ~Aes256BlockEncryptor();
    Aes256BlockEncryptor(const Aes256BlockEncryptor&) = delete;
    Aes256BlockEncryptor& operator=(const Aes256BlockEncryptor&) = delete;
    void Encrypt(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const;

private:
    AesSlicedBlock m_round_keys[15];
};

/** AES-256 decryption of single blocks, with the forward key schedule used in reverse order.
 *  Holds the round keys and wipes them when destroyed. Not copyable. */
class Aes256BlockDecryptor
{
public:
    explicit Aes256BlockDecryptor(const unsigned char key[AES256_KEYSIZE]);
    ~Aes256BlockDecryptor();
    Aes256BlockDecryptor(const Aes256BlockDecryptor&) = delete;
    Aes256BlockDecryptor& operator=(const Aes256BlockDecryptor&) = delete;
    void Decrypt(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const;

private:
    AesSlicedBlock m_round_keys[15];
};

/** AES-256-CBC encryption (SP 800-38A) with optional PKCS#7 padding. Every call encrypts one whole
 *  message from the stored IV, so the object is reusable and const. Wipes its keys and IV when destroyed. */
class Aes256CbcEncryptor
{
public:
    Aes256CbcEncryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv_in[AES_BLOCKSIZE], bool pad_in);
    ~Aes256CbcEncryptor();
    /** Returns the bytes written to out, or 0 on failure (null pointers, size 0, or without padding a size
     *  that is not a multiple of 16). size must not be negative. out needs room for size rounded down to a
     *  multiple of 16 plus 16 bytes with padding, size bytes without. */
    int Encrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    const Aes256BlockEncryptor m_enc;
    const bool m_pad;
    unsigned char m_iv[AES_BLOCKSIZE];
};

/** AES-256-CBC decryption with optional PKCS#7 padding; see Aes256CbcEncryptor. */
class Aes256CbcDecryptor
{
public:
    Aes256CbcDecryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv_in[AES_BLOCKSIZE], bool pad_in);
    ~Aes256CbcDecryptor();
    /** Returns the plaintext length, or 0 on failure (null pointers, a size that is 0 or not a multiple of
     *  16, or invalid padding; out then still holds the decrypted bytes). out needs room for size bytes. */
    int Decrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    const Aes256BlockDecryptor m_dec;
    const bool m_pad;
    unsigned char m_iv[AES_BLOCKSIZE];
};

#endif // ORRINDEL_CRYPTO_AES_H
