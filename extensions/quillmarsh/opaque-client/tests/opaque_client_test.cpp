/*
 * Checks the OPAQUE login, the key derivations, reply decryption, request signing and the
 * registration helpers against stored vectors and hand-written edge cases. Expected values come
 * from JSON fixtures, which the helpers at the top load and turn from hex into bytes. Vector
 * logins use fixed randomness so that their messages can be compared exactly, while the flat
 * interface is tested through result codes, sizes and ownership of the login state. Buffers
 * returned by the C functions must be released by the test that receives them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/hex.hpp"
#include "extensions/quillmarsh/opaque-client/opaque_client.h"
#include "extensions/quillmarsh/opaque-client/opaque_login.hpp"
#include "extensions/quillmarsh/opaque-client/session_crypto.hpp"

namespace {

using namespace qm::opaque;

// The directory comes from a build-time macro. If the file cannot be opened, the parser sees empty
// input and throws, so the test fails at this point.
nlohmann::json fixture(const std::string& name) {
    std::ifstream in(std::string(QM_OPAQUE_FIXTURES) + "/" + name);
    return nlohmann::json::parse(in);
}

Bytes unhex(const nlohmann::json& text) {
    auto decoded = qm::hex::decode(text.get<std::string>());
    // EXPECT is used because the ASSERT macros return without a value and so compile only in void
    // functions.
    EXPECT_TRUE(decoded.has_value());
    return Bytes(decoded->begin(), decoded->end());
}

template <size_t N>
std::array<uint8_t, N> unhex_array(const nlohmann::json& text) {
    auto bytes = unhex(text);
    std::array<uint8_t, N> out{};
    // A wrong size is reported here, and the min below keeps the copy inside both buffers. A
    // shorter input leaves zeros at the end of the array.
    EXPECT_EQ(bytes.size(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

std::string hex_of(ByteView b) {
    return qm::hex::encode(b.data(), b.size());
}

const nlohmann::json& real_vector(size_t i) {
    // Parsed once and shared by the tests. Plain auto copies the "vectors" member out of the
    // temporary document, so the references returned below stay valid for the whole run.
    static const auto vectors = fixture("opaque-ristretto255-sha512.json")["vectors"];
    return vectors.at(i);
}

// Supplies the three values a login would otherwise draw at random, which makes KE1 and all later
// outputs reproducible.
LoginRandomness randomness_of(const nlohmann::json& inputs) {
    LoginRandomness r;
    r.blind = unhex_array<32>(inputs["blind_login"]);
    r.client_nonce = unhex_array<32>(inputs["client_nonce"]);
    r.keyshare_seed = unhex_array<32>(inputs["client_keyshare_seed"]);
    return r;
}

// RFC 9807 Appendix C.1.1 (no identities) and C.1.2 (client "alice", server "bob").
TEST(OpaqueVectors, RealLoginsReproduceTheAppendix) {
    for (size_t i : {0u, 1u}) {
        const auto& v = real_vector(i);
        // The fixture stores this flag as text, not as a JSON boolean.
        ASSERT_EQ(v["config"]["Fake"], "False");
        const auto& in = v["inputs"];
        ClientLogin login;
        ASSERT_EQ(login_start_ForTesting(unhex(in["password"]), randomness_of(in), login), 0);
        EXPECT_EQ(hex_of(login.ke1), v["outputs"]["KE1"]) << "vector " << i;

        Bytes context = unhex(v["config"]["Context"]);
        // A vector without identities passes empty byte strings; the presence of the key in the
        // fixture decides, so one loop body covers both vectors.
        Bytes client_identity = in.contains("client_identity") ? unhex(in["client_identity"]) : Bytes();
        Bytes server_identity = in.contains("server_identity") ? unhex(in["server_identity"]) : Bytes();
        LoginOutputs out;
        // The same login object must go from start to finish, since it carries the client's side
        // of the exchange that produced KE1.
        ASSERT_EQ(login_finish(login, unhex(v["outputs"]["KE2"]), {context, client_identity, server_identity}, out), 0)
            << "vector " << i;
        EXPECT_EQ(hex_of(out.ke3), v["outputs"]["KE3"]);
        EXPECT_EQ(hex_of(out.session_key), v["outputs"]["session_key"]);
        EXPECT_EQ(hex_of(out.export_key), v["outputs"]["export_key"]);
    }
}

TEST(OpaqueVectors, WrongPasswordAndOversizedPasswordAreProtocolErrors) {
    const auto& v = real_vector(0);
    Bytes context = unhex(v["config"]["Context"]);
    Bytes ke2 = unhex(v["outputs"]["KE2"]);
    // The second password is 65536 bytes, one more than a 16-bit length can express (65535).
    for (const Bytes& password : {Bytes{'w', 'r', 'o', 'n', 'g'}, Bytes(65536, 'p')}) {
        ClientLogin login;
        ASSERT_EQ(login_start_ForTesting(password, randomness_of(v["inputs"]), login), 0);
        LoginOutputs out;
        // Both passwords pass the start call and fail only here, with the same code, so a caller
        // cannot learn about an oversized password from the start step.
        EXPECT_EQ(login_finish(login, ke2, {context, {}, {}}, out), 2) << password.size();
    }
}

// RFC 9497 Appendix A.1.1: DeriveKeyPair, Blind and Finalize of the base mode.
TEST(OpaqueVectors, OprfBaseModeVectors) {
    auto v = fixture("primitive-vectors.json")["oprf_rfc9497_a_1_1"];
    uint8_t secret_key[32], public_key[32];
    auto info = unhex(v["key_info"]);
    // The string_view only points into info, so info has to be a named variable that outlives the
    // call.
    ASSERT_TRUE(derive_key_pair(unhex(v["seed"]), std::string_view(reinterpret_cast<char*>(info.data()), info.size()),
                                secret_key, public_key));
    EXPECT_EQ(hex_of(ByteView(secret_key, 32)), v["skSm"]);
    for (const auto& c : v["cases"]) {
        auto blind = unhex_array<32>(c["blind"]);
        uint8_t blinded[32];
        ASSERT_TRUE(oprf_blind(unhex(c["input"]), blind.data(), blinded));
        EXPECT_EQ(hex_of(ByteView(blinded, 32)), c["blinded"]);
        Secret<kHashSize> output;
        // The temporary array for the evaluated element lives until the end of the full
        // expression, so its data pointer is valid during the call. The blind must be the one used
        // for blinding above, or the output would differ.
        ASSERT_TRUE(oprf_finalize(unhex(c["input"]), blind.data(), unhex_array<32>(c["evaluated"]).data(), output));
        EXPECT_EQ(hex_of(output), c["output"]);
    }
}

TEST(OpaqueVectors, HkdfSha256Rfc5869) {
    // The whole document stays alive for the loop: a range over a member of a temporary would not.
    const auto vectors = fixture("primitive-vectors.json");
    for (const auto& c : vectors["hkdf_sha256_rfc5869"]) {
        auto ikm = unhex(c["ikm"]), salt = unhex(c["salt"]), info = unhex(c["info"]), okm = unhex(c["okm"]);
        // The expected output sets the requested length, so vectors of different lengths exercise
        // whole and partial final blocks.
        Bytes out(okm.size());
        // An empty salt or info arrives with length 0 and possibly a null pointer; hmac and the
        // expand step handle both.
        ASSERT_TRUE(hkdf_sha256(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(), info.size(), out.data(),
                                out.size()));
        EXPECT_EQ(out, okm);
    }
}

// The flat interface: pointer checks, reply sizes and elements, consumption of the state.
TEST(OpaqueLoginInterface, StartAndFinishRefusals) {
    LoginState* state = nullptr;
    EXPECT_EQ(opaque_client_login_start(nullptr, 0, &state).code, OPAQUE_INVALID_INPUT);
    // Gives an empty password a valid address. Length 0 is accepted with a non-null pointer, as
    // the start lambda shows, while the null pointer above is refused.
    uint8_t empty = 0;
    EXPECT_EQ(opaque_client_login_start(&empty, 0, nullptr).code, OPAQUE_INVALID_INPUT);
    EXPECT_EQ(state, nullptr);

    auto ke2 = unhex(real_vector(0)["outputs"]["KE2"]);
    // Makes a fresh state for each call, because a finished login has used up its state and cannot
    // be tried again.
    auto start = [&] {
        LoginState* s = nullptr;
        auto ke1 = opaque_client_login_start(&empty, 0, &s);
        EXPECT_EQ(ke1.code, OPAQUE_OK);
        // KE1 is three 32-byte parts: the blinded element, the client nonce and the client key
        // share.
        EXPECT_EQ(ke1.len, 96u);
        opaque_free_buffer(ke1.data, ke1.len);
        return s;
    };
    OpaqueBuffer fin{}, sk{}, ek{};
    // A null record leaves the state with the caller.
    LoginState* kept = start();
    // The session key record is the missing one. The refusal comes before the state is consumed,
    // so the test has to free it itself.
    EXPECT_EQ(opaque_client_login_finish(kept, ke2.data(), ke2.size(), &fin, nullptr, &ek), OPAQUE_INVALID_INPUT);
    opaque_free_login_state(kept);

    Bytes identity_first = ke2;
    // The reply opens with the 32-byte evaluated element, and 32 zero bytes encode the identity of
    // ristretto255, which must be refused.
    std::fill_n(identity_first.begin(), 32, 0);
    Bytes non_canonical_keyshare = ke2;
    // The server key share starts at 224: evaluated element 32, masking nonce 32, masked response
    // 128 and server nonce 32. Bytes of 0xff encode a number above the field prime, so they are
    // not a canonical element.
    std::fill_n(non_canonical_keyshare.begin() + 224, 32, 0xff);
    // The first four replies are malformed and fail while being read. The last is well formed but
    // answers a different login, so it gets past parsing and fails authentication with another
    // code.
    struct Case {
        const char* name;
        Bytes reply;
        int32_t code;
    } cases[] = {
        {"319 bytes", Bytes(ke2.begin(), ke2.end() - 1), OPAQUE_SERIALIZATION_ERROR},
        {"321 bytes",
         [&] {
             Bytes r = ke2;
             r.push_back(0);
             return r;
         }(),
         OPAQUE_SERIALIZATION_ERROR},
        {"identity element", identity_first, OPAQUE_SERIALIZATION_ERROR},
        {"non-canonical keyshare", non_canonical_keyshare, OPAQUE_SERIALIZATION_ERROR},
        {"other login's reply", ke2, OPAQUE_PROTOCOL_ERROR},
    };
    for (auto& c : cases) {
        // Consumed on every code but 1: freeing it again would be a double free under ASan.
        EXPECT_EQ(opaque_client_login_finish(start(), c.reply.data(), c.reply.size(), &fin, &sk, &ek), c.code)
            << c.name;
        // The output record stays empty after a failure, so the loop has no buffers to release.
        EXPECT_EQ(fin.data, nullptr) << c.name;
    }
}

TEST(SessionKeys, DerivationsRefuseEmptyKeysAndTheTokenTakesOneByte) {
    uint8_t key[64] = {1}, out[32];
    // The four functions share one signature, which lets a single braced list drive the loop.
    for (auto derive : {opaque_client_derive_integrity_key, opaque_client_derive_signing_key,
                        opaque_client_derive_encryption_key, opaque_client_derive_refresh_token}) {
        EXPECT_EQ(derive(key, 0, out), -1);
        EXPECT_EQ(derive(nullptr, 64, out), -1);
        EXPECT_EQ(derive(key, 64, nullptr), -1);
        // One byte is the shortest key accepted; the functions do not insist on the 64 bytes an
        // OPAQUE session key has.
        EXPECT_EQ(derive(key, 1, out), 0);
    }
}

// The server derives the same keys with node:crypto's HKDF from the labels it shares with us.
TEST(SessionKeys, MatchNodeCryptoDerivations) {
    auto v = fixture("primitive-vectors.json")["session_keys_node_crypto"];
    auto session_key = unhex(v["session_key"]);
    // The name doubles as the key of the expected value in the fixture, so renaming a case breaks
    // its lookup.
    struct Case {
        const char* name;
        int32_t (*derive)(const uint8_t*, size_t, uint8_t*);
    } cases[] = {{"integrity", opaque_client_derive_integrity_key},
                 {"signing", opaque_client_derive_signing_key},
                 {"encryption", opaque_client_derive_encryption_key},
                 {"refresh_token", opaque_client_derive_refresh_token}};
    for (auto& c : cases) {
        uint8_t out[32];
        ASSERT_EQ(c.derive(session_key.data(), session_key.size(), out), 0);
        EXPECT_EQ(hex_of(ByteView(out, 32)), v[c.name]) << c.name;
    }
}

TEST(AesGcm, OpensNodeSealedReplyAndRefusesEveryBadInput) {
    auto v = fixture("primitive-vectors.json")["aes_gcm_node_crypto"];
    auto key = unhex(v["key"]), nonce = unhex(v["nonce"]), sealed = unhex(v["sealed"]);
    std::string plaintext = v["plaintext"];
    // The buffer is exactly as long as the plaintext, which shows that no room for the tag is
    // needed.
    Bytes out(plaintext.size(), 0xAA);
    ASSERT_EQ(opaque_client_aes_gcm_decrypt(sealed.data(), sealed.size(), nonce.data(), 12, key.data(), 32, out.data(),
                                            out.size()),
              static_cast<int64_t>(plaintext.size()));
    EXPECT_EQ(std::string(out.begin(), out.end()), plaintext);

    Bytes flipped = sealed;
    // The last byte belongs to the tag, so the ciphertext is intact and only authentication can
    // fail.
    flipped.back() ^= 1;
    Bytes long_nonce = nonce;
    // The extra byte really exists, so the 13-byte case stays within its buffer even if the whole
    // nonce were read.
    long_nonce.push_back(0);
    struct Case {
        const char* name;
        // Input and nonce are references, so the vectors they name must outlive the table.
        const Bytes& input;
        const Bytes& nonce;
        size_t nonce_len, key_len, capacity;
    } cases[] = {
        {"nonce of 11 bytes", sealed, nonce, 11, 32, out.size()},
        {"nonce of 13 bytes", sealed, long_nonce, 13, 32, out.size()},
        {"16-byte key", sealed, nonce, 12, 16, out.size()},
        {"capacity one short", sealed, nonce, 12, 32, out.size() - 1},
        {"changed tag bit", flipped, nonce, 12, 32, out.size()},
    };
    for (auto& c : cases) {
        Bytes target(out.size(), 0xAA);
        EXPECT_EQ(opaque_client_aes_gcm_decrypt(c.input.data(), c.input.size(), c.nonce.data(), c.nonce_len, key.data(),
                                                c.key_len, target.data(), c.capacity),
                  -1)
            << c.name;
        // The fill pattern must survive each refusal: decryption leaves the caller's buffer
        // untouched, also when the tag fails after all data has been processed.
        EXPECT_EQ(target, Bytes(out.size(), 0xAA)) << c.name;
    }
    // Fifteen bytes cannot even hold the 16-byte tag.
    Bytes short_input(15);
    EXPECT_EQ(
        opaque_client_aes_gcm_decrypt(short_input.data(), 15, nonce.data(), 12, key.data(), 32, out.data(), out.size()),
        -1);
}

std::string take_text(OpaqueResult r) {
    EXPECT_EQ(r.code, OPAQUE_OK);
    // The text is copied before the buffer is released, so each result may be passed here only
    // once.
    std::string text(reinterpret_cast<char*>(r.data), r.len);
    opaque_free_buffer(r.data, r.len);
    return text;
}

TEST(RequestSigning, CanonicalRequestAndSignatureShapes) {
    // The path is two bytes, a slash and 0xff, which is not valid UTF-8.
    std::string method = "GET", bad_path = "/\xff", query = "", headers = "host:x\n", signed_headers = "host";
    auto text =
        take_text(aws_build_canonical_request(method.data(), 3, bad_path.data(), bad_path.size(), query.data(), 0,
                                              headers.data(), headers.size(), signed_headers.data(), 4, nullptr, 0));
    // The unreadable path appears as an empty line, just like the empty query after it. The
    // headers bring their own newline, hence the blank line before the signed header list.
    EXPECT_EQ(text, "GET\n\n\nhost:x\n\nhost\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(aws_build_canonical_request(nullptr, 0, "", 0, "", 0, "", 0, "", 0, nullptr, 0).code,
              OPAQUE_INVALID_INPUT);

    uint8_t none = 0;
    for (size_t key_len : {0u, 1u}) {
        auto sig = take_text(aws_sign_canonical_request(&none, key_len, "", 0));
        // The signature is Base64 of 32 bytes: eleven groups of four characters, the last one
        // padded with a single equals sign.
        EXPECT_EQ(sig.size(), 44u);
        EXPECT_EQ(sig.back(), '=');
    }
    auto key = aws_derive_signing_key(&none, 1, "20261219", 8, "eu", 2, "quillmarsh", 10);
    // Unlike the signature, the signing key comes back as raw bytes.
    EXPECT_EQ(key.len, 32u);
    opaque_free_buffer(key.data, key.len);
    EXPECT_EQ(aws_derive_signing_key(&none, 1, nullptr, 0, "", 0, "", 0).code, OPAQUE_INVALID_INPUT);
}

TEST(Registration, TotpUriEncodesUserTextAndHonoursCapacity) {
    char out[256];
    auto len = registration_build_totp_uri("a&b#c+d?e@x.y", "JBSWY3DP", nullptr, out, sizeof out);
    // The characters &, #, + and ? are escaped because they would change how the URI is split,
    // while @ and the dot stay. A null issuer selects the default name.
    std::string expected =
        "otpauth://totp/Quillmarsh:a%26b%23c%2Bd%3Fe@x.y?secret=JBSWY3DP&issuer=Quillmarsh"
        "&algorithm=SHA512&digits=6&period=30";
    ASSERT_EQ(len, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(std::string(out), expected);
    // The returned length leaves out the terminating NUL, but the capacity must include it:
    // exactly the text length fails and one more succeeds.
    EXPECT_EQ(registration_build_totp_uri("a&b#c+d?e@x.y", "JBSWY3DP", nullptr, out, expected.size()), -1);
    EXPECT_EQ(registration_build_totp_uri("a&b#c+d?e@x.y", "JBSWY3DP", nullptr, out, expected.size() + 1), len);

    registration_build_totp_uri("o'neil@x.y", "S", "Our Co", out, sizeof out);
    // A given issuer replaces the default in both the label and the parameter, with its space as
    // %20. The apostrophe is left as it is.
    EXPECT_EQ(std::string(out),
              "otpauth://totp/Our%20Co:o'neil@x.y?secret=S&issuer=Our%20Co&algorithm=SHA512&digits=6&period=30");
    EXPECT_EQ(registration_build_totp_uri("\xff", "S", nullptr, out, sizeof out), -1);
    EXPECT_EQ(registration_build_totp_uri(nullptr, "S", nullptr, out, sizeof out), -1);
}

TEST(Registration, EmailAndPasswordChecks) {
    struct Case {
        const char* email;
        int32_t expected;
    } emails[] = {
        {"a@.", 0}, {"a@b@c.d", 0}, {"first.last@host", -1}, {"nobody", -1}, {"@b.c", -1}, {"abc@", -1},
        {"ab", -1}, {"x@y.z", 0},   {"\xff@x.y", -1},
    };
    // A dot is required after an @ and something must precede the @: "a@." passes,
    // "first.last@host" fails because its dot comes too early, and "@b.c" has no local part. A
    // second @ is tolerated.
    for (auto& c : emails) EXPECT_EQ(registration_validate_email(c.email), c.expected) << c.email;
    EXPECT_EQ(registration_validate_email(nullptr), -1);

    // The minimum of 12 counts bytes, not characters: six two-byte letters are 12 bytes and pass.
    std::string eleven(11, 'a'), twelve(12, 'a'), six_two_byte = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    // Twenty bytes are long enough, so this password can fail only on its encoding.
    std::string not_utf8(20, '\xff');
    auto check = [](const std::string& s) {
        return registration_validate_password(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(check(eleven), -1);
    EXPECT_EQ(check(twelve), 0);
    EXPECT_EQ(check(six_two_byte), 0);
    EXPECT_EQ(check(not_utf8), -1);
    EXPECT_EQ(registration_validate_password(nullptr, 12), -1);
}

}  // namespace
