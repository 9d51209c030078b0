/*
 * Draws text as a QR symbol in half-block characters and offers this to SQL as a scalar function,
 * whose wrapper turns the empty string that reports failure into an error.
 */
#include "extensions/quillmarsh/quillmarsh_qr.hpp"

#include <qrencode.h>

#include <memory>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/vector_operations/unary_executor.hpp"
#include "duckdb/function/scalar_function.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

namespace duckdb {

namespace {

// Scanners need a light margin round the symbol.
constexpr int kQuietModules = 2;

void QrFunction(DataChunk& args, ExpressionState&, Vector& result) {
    UnaryExecutor::Execute<string_t, string_t>(args.data[0], result, args.size(), [&](string_t input) {
        auto text = QuillmarshQrText(input.GetString());
        if (text.empty()) throw InvalidInputException("quillmarsh_qr: text cannot be encoded as a QR code");
        // AddString copies the text into the result vector's own storage, since the local string
        // dies with this call.
        return StringVector::AddString(result, text);
    });
}

}  // namespace

std::string QuillmarshQrText(const std::string& text) {
    // The encoder takes a C string and would stop at an embedded NUL, encoding a shorter text than
    // the one given.
    if (text.empty() || text.find('\0') != std::string::npos) return {};
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) return {};
    const int width = code->width;
    auto dark = [&](int x, int y) {
        x -= kQuietModules;
        y -= kQuietModules;
        return x >= 0 && y >= 0 && x < width && y < width && (code->data[y * width + x] & 1);
    };
    // The smallest symbol is 21 modules wide, so side is 25 and 13 lines come out; the last pairs
    // row 24 with row 25, which dark() reports as light.
    const int side = width + 2 * kQuietModules;
    std::string out;
    for (int y = 0; y < side; y += 2) {
        if (y) out += '\n';
        for (int x = 0; x < side; ++x) {
            bool top = dark(x, y), bottom = dark(x, y + 1);
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
    }
    return out;
}

void RegisterQuillmarshQr(ExtensionLoader& loader) {
    loader.RegisterFunction(ScalarFunction("quillmarsh_qr", {LogicalType::VARCHAR}, LogicalType::VARCHAR, QrFunction));
}

}  // namespace duckdb
