// Registration helpers: the TOTP provisioning URI and the e-mail and password checks.
#include <cstring>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "extensions/quillmarsh/opaque-client/opaque_client.h"

namespace {

// Account and issuer are user text inside a URI: everything outside the unreserved set and a
// few harmless sub-delimiters is percent-encoded, so "&", "#", "+" or "?" cannot add parameters.
std::string uri_component(std::string_view text) {
    static constexpr std::string_view kKept = "-._~@!$'()*,;";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes from 128 up positive, so c >> 4 stays within the digit table.
    // Multi-byte characters are encoded byte by byte: "é" is C3 A9 in UTF-8 and becomes %C3%A9.
    for (unsigned char c : text) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

}  // namespace

extern "C" {

int64_t registration_build_totp_uri(const char* account, const char* secret, const char* issuer, char* out,
                                    size_t capacity) {
    if (account == nullptr || secret == nullptr || out == nullptr) return -1;
    // Only a null issuer gets the default name.
    std::string_view issuer_text = issuer ? issuer : "Quillmarsh";
    if (!qm::utf8::is_valid(account) || !qm::utf8::is_valid(secret) || !qm::utf8::is_valid(issuer_text)) return -1;
    auto encoded_issuer = uri_component(issuer_text);
    // The issuer appears as label prefix and as parameter, both from one encoded string so that
    // they agree. secret goes in unencoded and must already be plain URI text, such as base32.
    std::string uri = "otpauth://totp/" + encoded_issuer + ":" + uri_component(account) + "?secret=" + secret +
                      "&issuer=" + encoded_issuer + "&algorithm=SHA512&digits=6&period=30";
    // An equal size is refused too, because the copy includes the terminating zero: 100 characters
    // need a capacity of 101. Nothing is written to out when the URI does not fit.
    if (uri.size() >= capacity) return -1;
    std::memcpy(out, uri.c_str(), uri.size() + 1);
    return static_cast<int64_t>(uri.size());
}

int32_t registration_validate_email(const char* email) {
    if (email == nullptr) return -1;
    std::string_view text(email);
    if (!qm::utf8::is_valid(text) || text.size() < 3) return -1;
    auto at = text.find('@');
    // Something must stand on both sides of the first "@".
    if (at == std::string_view::npos || at == 0 || at == text.size() - 1) return -1;
    return text.find('.', at + 1) == std::string_view::npos ? -1 : 0;
}

int32_t registration_validate_password(const uint8_t* password, size_t len) {
    if (password == nullptr) return -1;
    std::string_view text(reinterpret_cast<const char*>(password), len);
    // len counts bytes, not characters, so six two-byte letters reach the minimum of 12.
    return qm::utf8::is_valid(text) && len >= 12 ? 0 : -1;
}

}  // extern "C"
