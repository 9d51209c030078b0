#pragma once
// The engine's encryption on OpenSSL: AES in GCM and CTR mode and random data from RAND_bytes.
// The engine's built-in one cannot make random data and would otherwise look for httpfs.
#include "duckdb/common/encryption_state.hpp"
#include "duckdb/main/database.hpp"

namespace duckdb {

class OpenSSLEncryptionUtil : public EncryptionUtil {
   public:
    shared_ptr<EncryptionState> CreateEncryptionState(EncryptionTypes::CipherType cipher,
                                                      idx_t key_len = 0) const override;
    bool SupportsEncryption() override { return true; }
};

// Installs the OpenSSL util into the database's configuration unless one that encrypts is set.
void InstallOpenSSLEncryptionUtil(DatabaseInstance& db);

}  // namespace duckdb
