#pragma once
// A QR code as text: Unicode half blocks, two module rows per line, so a terminal shows it.
#include <string>

namespace duckdb {

class ExtensionLoader;

// Lines joined by "\n"; empty when the text cannot be encoded.
std::string QuillmarshQrText(const std::string& text);

// The scalar quillmarsh_qr(VARCHAR) -> VARCHAR.
void RegisterQuillmarshQr(ExtensionLoader& loader);

}  // namespace duckdb
