// The engine's encryption after the Murre extension loaded: AES-GCM both ways and random data.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "duckdb.hpp"
#include "engine/crypto/openssl_encryption_util.hpp"

namespace {

using duckdb::EncryptionTypes;

// Checks the whole path through a real database: the installed util is found, random data is
// produced, a sealed text opens again, and a changed one is refused.
TEST(OpenSSLEncryptionUtil, DatabaseUsesItAndGcmRoundTrips) {
    duckdb::DuckDB db(nullptr);
    auto util = db.instance->GetEncryptionUtil();
    ASSERT_TRUE(util->SupportsEncryption());
    // SupportsEncryption alone would also pass for another util that encrypts; the cast pins down
    // which one the database uses.
    ASSERT_NE(dynamic_cast<duckdb::OpenSSLEncryptionUtil*>(util.get()), nullptr);

    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 12> nonce{};
    auto state = util->CreateEncryptionState(EncryptionTypes::GCM, key.size());
    state->GenerateRandomData(key.data(), key.size());
    state->GenerateRandomData(nonce.data(), nonce.size());
    EXPECT_NE(key, (std::array<uint8_t, 32>{}));

    const std::string plain = "murre snapshot block";
    std::string sealed(plain.size(), '\0'), opened(plain.size(), '\0');
    std::array<uint8_t, 16> tag{};
    state->InitializeEncryption(nonce.data(), nonce.size(), key.data(), key.size());
    state->Process(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                   reinterpret_cast<uint8_t*>(sealed.data()), sealed.size());
    // GCM's final call writes no data bytes, so a null output of length 0 is enough; only the tag
    // is wanted.
    state->Finalize(nullptr, 0, tag.data(), tag.size());
    EXPECT_NE(sealed, plain);

    // A fresh state shares nothing with the writer, so only the key, nonce, ciphertext and tag can
    // make this succeed.
    auto reader = util->CreateEncryptionState(EncryptionTypes::GCM, key.size());
    reader->InitializeDecryption(nonce.data(), nonce.size(), key.data(), key.size());
    reader->Process(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(),
                    reinterpret_cast<uint8_t*>(opened.data()), opened.size());
    reader->Finalize(nullptr, 0, tag.data(), tag.size());
    EXPECT_EQ(opened, plain);

    // A changed byte fails authentication.
    sealed[0] ^= 1;
    auto tampered = util->CreateEncryptionState(EncryptionTypes::GCM, key.size());
    tampered->InitializeDecryption(nonce.data(), nonce.size(), key.data(), key.size());
    // Process still succeeds on the altered text, since the tag is compared only in Finalize.
    tampered->Process(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(),
                      reinterpret_cast<uint8_t*>(opened.data()), opened.size());
    EXPECT_THROW(tampered->Finalize(nullptr, 0, tag.data(), tag.size()), duckdb::InvalidInputException);
}

// Creating a state with an unusable key length or cipher succeeds; the errors come from the
// initialiser, which is where both expectations sit.
TEST(OpenSSLEncryptionUtil, RefusesBadKeysAndCiphers) {
    duckdb::OpenSSLEncryptionUtil util;
    std::array<uint8_t, 12> nonce{};
    std::array<uint8_t, 20> key{};
    auto state = util.CreateEncryptionState(EncryptionTypes::GCM, key.size());
    EXPECT_THROW(state->InitializeEncryption(nonce.data(), nonce.size(), key.data(), key.size()),
                 duckdb::InvalidInputException);
    // The 16-byte length is valid, so the cipher alone causes this exception.
    auto cbc = util.CreateEncryptionState(EncryptionTypes::CBC, 16);
    EXPECT_THROW(cbc->InitializeEncryption(nonce.data(), nonce.size(), key.data(), 16),
                 duckdb::NotImplementedException);
}

}  // namespace
