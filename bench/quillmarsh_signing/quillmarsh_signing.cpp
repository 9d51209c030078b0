// Prints the cost of the signed protocol's steps: signing a request, verifying a signed 4 KiB
// reply, decrypting a 1 MiB envelope, the OPAQUE client's start and finish, and a signed GET
// on a reused connection to the loopback peer (the first connection's cost apart).
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/hex.hpp"
#include "duckdb.hpp"
#include "duckdb/common/types/blob.hpp"
#include "extensions/quillmarsh/opaque-client/opaque_client.h"
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"
#include "extensions/quillmarsh/signed_request.hpp"
#include "extensions/quillmarsh/tests/quillmarsh_peer.hpp"

using namespace duckdb;
using Clock = std::chrono::steady_clock;

namespace {

// Times each call of the step on its own and returns the middle time in microseconds. For an even
// count this is the upper of the two middle values: 2,000 runs give index 1,000. One run gives
// index 0, that single time. runs must be at least 1, or the index would fall outside an empty
// vector.
double median_us(int runs, const std::function<void()>& step) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string base64(const std::vector<uint8_t>& bytes) {
    return Blob::ToBase64(string_t(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

int main() {
    SessionKey key(64, 7);
    std::string token(64, 'a');
    std::printf("sign request: %.1f us\n", median_us(2000, [&] {
                    SignRequest("POST", "https://h:1/api/x?a=1", "{\"k\":1}", 1'800'000'000, 1, key, token, "eu");
                }));
    // Derived once, outside the timing, from the same key, time and region as the requests below;
    // 1,800,000,000 falls on 15 January 2027 in UTC. The gap between the two printed figures is
    // what keeping the day key saves.
    auto day_key = DeriveDaySigningKey(key, SigningDateStamp(1'800'000'000), "eu");
    std::printf("sign request, day key kept: %.1f us\n", median_us(2000, [&] {
                    SignRequestWithDayKey("POST", "https://h:1/api/x?a=1", "{\"k\":1}", 1'800'000'000, 1, day_key,
                                          token, "eu");
                }));

    // A signed 4 KiB reply, signed the way the server does.
    std::string body(4096, 'x');
    // One reading of the clock feeds both the date header and the check below, so the reply has no
    // age when it is first verified.
    auto now = static_cast<int64_t>(std::time(nullptr));
    std::time_t t = now;
    char date[32];
    std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", std::gmtime(&t));
    QuillmarshHeaderMap headers{{"x-quillmarsh-date", date}, {"x-quillmarsh-sequence", "1"}};
    uint8_t digest[32];
    opaque_client_sha256(reinterpret_cast<const uint8_t*>(body.data()), body.size(), digest);
    // The signed text is the status, one name:value line per header, a blank line, the header
    // names joined by semicolons, and the hex SHA-256 of the body. Every byte counts, since a
    // changed separator gives another MAC.
    std::string to_sign = "200\nx-quillmarsh-date:" + std::string(date) + "\nx-quillmarsh-sequence:1\n\n" +
                          "x-quillmarsh-date;x-quillmarsh-sequence\n" + qm::hex::encode(digest, 32);
    auto integrity = DeriveIntegrityKey(key);
    std::vector<uint8_t> mac(32);
    opaque_client_hmac_sha256(integrity.data(), 32, reinterpret_cast<const uint8_t*>(to_sign.data()), to_sign.size(),
                              mac.data());
    headers["x-quillmarsh-response-signature"] = base64(mac);
    ResponseCheck check{true, true, 1, now};
    std::printf("verify signed 4 KiB reply: %.1f us\n",
                median_us(2000, [&] { VerifyResponseSignature(body, 200, headers, key, check); }));

    // The largest envelope: its ciphertext text of 1 MiB of Base64 holds 786,432 bytes.
    std::vector<uint8_t> plain(786'432 - 16, 'p'), nonce(12, 3), sealed(786'432);
    auto encryption = DeriveEncryptionKey(key);
    auto* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, encryption.data(), nonce.data());
    EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), static_cast<int>(plain.size()));
    // GCM writes no further bytes here, but the tag can be read only after this call.
    EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
    // Puts the tag directly behind the ciphertext, at offset 786,416, filling the last 16 bytes of
    // sealed.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    // The MAC covers the raw nonce followed by ciphertext and tag, 786,444 bytes in all, and not
    // their Base64 text.
    std::vector<uint8_t> signed_bytes(nonce);
    signed_bytes.insert(signed_bytes.end(), sealed.begin(), sealed.end());
    // Reusing mac is fine because the reply's signature has already been copied into its header as
    // Base64.
    opaque_client_hmac_sha256(integrity.data(), 32, signed_bytes.data(), signed_bytes.size(), mac.data());
    nlohmann::json envelope = {{"encrypted", true},
                               {"nonce", base64(nonce)},
                               {"ciphertext", base64(sealed)},
                               {"hmac", qm::hex::encode(mac.data(), 32)}};
    auto envelope_text = envelope.dump();
    std::printf("decrypt 1 MiB envelope: %.1f us\n", median_us(50, [&] { DecryptResponse(envelope_text, key, 1); }));

    // OPAQUE client CPU: start, and finish against the published KE2.
    std::ifstream in(std::string(QM_OPAQUE_FIXTURES) + "/opaque-ristretto255-sha512.json");
    // Parsing throws if the vector file cannot be opened, which ends the program before the OPAQUE
    // figure.
    auto vectors = nlohmann::json::parse(in);
    auto ke2 = *qm::hex::decode(vectors["vectors"][0]["outputs"]["KE2"].get<std::string>());
    std::string password = "CorrectHorseBatteryStaple";
    std::printf("OPAQUE start + finish: %.1f us\n", median_us(200, [&] {
                    LoginState* state = nullptr;
                    auto ke1 = opaque_client_login_start(reinterpret_cast<const uint8_t*>(password.data()),
                                                         password.size(), &state);
                    // The library allocated this message, so it goes back through the library's
                    // own free function.
                    opaque_free_buffer(ke1.data, ke1.len);
                    OpaqueBuffer a{}, b{}, c{};
                    opaque_client_login_finish(state, reinterpret_cast<const uint8_t*>(ke2.data()), ke2.size(), &a, &b,
                                               &c);  // code 2: another login's reply, full cost
                }));

    // A signed GET on a reused connection to the peer.
    qm_test::QuillmarshPeer peer("bench-token");
    // Ends with status 0 when the peer is missing, while a failed sign-in below gives 1. The
    // figures above have been printed either way.
    if (peer.port.empty()) {
        std::printf("signed GET: peer did not start\n");
        return 0;
    }
    DuckDB db(nullptr);
    Connection conn(db);
    conn.Query("SET ca_cert_file='" + peer.Ca() + "'");
    auto login = conn.Query("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("bench-token") + "')");
    if (login->HasError()) {
        std::printf("signed GET: %s\n", login->GetError().c_str());
        return 1;
    }
    auto& storage = *RestApiSecretStorage::Lookup(*conn.context);
    auto& state = *storage.GetSessionForConnection(conn.context->GetConnectionId());
    auto url = "https://127.0.0.1:" + peer.port + "/api/echo";
    // A single run, so the result is that call's own time. It comes before the 200 calls so that
    // opening the connection is not among them.
    auto first = median_us(1, [&] { storage.HttpGetWithState(url, state); });
    std::printf("signed GET, first call: %.0f us\n", first);
    std::printf("signed GET, reused connection (median of 200): %.0f us\n",
                median_us(200, [&] { storage.HttpGetWithState(url, state); }));
    return 0;
}
