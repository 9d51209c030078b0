/*
 * Checks the bundle format from both ends: members laid out back to back, then a 65,536-byte
 * footer block with a JSON table of names, offsets and lengths. Bundles are built in memory and
 * parsed by read_bundle_footer, and the source and table it returns go to a BundleDirectory that
 * serves the members. Malformed footers are checked by error text, so rewording a message in the
 * reader breaks these tests.
 */
#include <gtest/gtest.h>

#include "common/testing/scoped.hpp"
#include "tantivy-client/src/bundle.hpp"
#include "tantivy-client/src/bundle_directory.hpp"
#include "tantivy-client/src/cache/footer.hpp"
#include "tantivy-client/tests/support.hpp"

using namespace tantivy_client;
using namespace tc_test;

namespace {

ByteSourcePtr memory(Bytes b) {
    return std::make_shared<CountingSource>(std::move(b));
}

IoResult<cache::FooterResult> read(Bytes b) {
    return cache::read_bundle_footer(memory(std::move(b)));
}

std::string error_of(Bytes b) {
    auto r = read(std::move(b));
    return r ? "ok" : r.error().message;
}

}  // namespace

TEST(BundleFormat, WriterLayoutAndRoundTrip) {
    Bytes b = make_bundle({{"a", "abc"}, {"b", ""}, {"c", "hello"}});
    // The members take 3 + 0 + 5 = 8 bytes and the footer block 65,536, hence 65,544.
    EXPECT_EQ(b.size(), 65544u);
    // The block starts right after the 8 member bytes. Its JSON is padded with zero bytes, so the
    // first zero ends the text.
    std::string block(reinterpret_cast<const char*>(b.data()) + 8, 65536);
    EXPECT_EQ(block.substr(0, block.find('\0')),
              R"({"version":1,"footer_size":65536,"files":[{"name":"a","offset":0,"length":3},)"
              R"({"name":"b","offset":3,"length":0},{"name":"c","offset":3,"length":5}]})");
    auto r = read(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->files->size(), 3u);
    BundleDirectory dir(r->source, r->files);
    EXPECT_EQ(text(*dir.atomic_read("c")), "hello");
    // A member of length 0 is present and reads as empty; it shares offset 3 with the member after
    // it.
    EXPECT_TRUE(dir.atomic_read("b")->empty());
    EXPECT_EQ(text(make_bundle({})).substr(0, 44), R"({"version":1,"footer_size":65536,"files":[]})");

    // Names that need escaping survive the trip.
    for (std::string name : {"q\"uote", "back\\slash", "tab\t", "\xC3\xA9t\xC3\xA9", "ctl\x01"}) {
        // The lookup uses the unescaped name, so whatever the writer escapes the reader has to
        // turn back into the same bytes.
        auto rr = read(make_bundle({{name, "x"}}));
        ASSERT_TRUE(rr) << name;
        EXPECT_TRUE(rr->files->contains(name)) << name;
    }
}

TEST(BundleFormat, WriterFooterLimit) {
    // A name length that makes the JSON exactly 65,536 bytes, then one more.
    const std::size_t base =
        std::string(R"({"version":1,"footer_size":65536,"files":[{"name":"","offset":0,"length":0}]})").size();
    // With an empty name the JSON takes 77 bytes, so the name gets 65,459 letters. 'n' needs no
    // escape, which makes each letter cost exactly one byte.
    std::vector<std::pair<std::string, Bytes>> files = {{std::string(65536 - base, 'n'), {}}};
    Bytes out;
    ASSERT_TRUE(bundle::write_bundle_footer(files, out));
    EXPECT_EQ(out.size(), 65536u);
    // The text fills the block, so no zero byte marks its end; the reader has to stop at the
    // block's length.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 0);
    auto r = read(out);
    ASSERT_TRUE(r) << r.error().message;
    files[0].first.push_back('n');
    out.clear();
    auto w = bundle::write_bundle_footer(files, out);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "footer JSON (65537 bytes) exceeds max footer size (65536 bytes)");
    EXPECT_EQ(w.error().kind, IoErrorKind::InvalidData);
}

TEST(BundleFormat, FooterReading) {
    const std::string ok_entry = R"({"name":"meta.json","offset":0,"length":2})";
    struct Case {
        const char* name;
        Bytes bundle;
        std::string want;  // "ok" or the start of the error text
    };
    const std::string max = "18446744073709551615";
    // The accepted cases set the reader's tolerance: footer_size may differ from the real block
    // size (1024, 7), keys may come in another order, unknown keys are skipped, and objects may be
    // positional arrays. Among the refused are numbers out of range, nesting too deep even inside
    // a skipped key, and names such as '..' or '/etc/passwd', which matter because the disk cache
    // uses member names as file names.
    const Case cases[] = {
        {"65,535 bytes", Bytes(65535, 0), "bundle too small (65535 bytes), need at least 65536 for footer"},
        {"all zeros", Bytes(65536, 0), "invalid footer: EOF while parsing a value at line 1 column 0"},
        {"empty files", bundle_with_footer(R"({"version":1,"footer_size":65536,"files":[]})"), "ok"},
        {"footer_size 1024", bundle_with_footer(R"({"version":1,"footer_size":1024,"files":[]})"), "ok"},
        {"other key order and extra key",
         bundle_with_footer(R"({"files":[],"extra":{"x":[1,2,null]},"version":1,"footer_size":7})"), "ok"},
        {"pretty", bundle_with_footer("{\n  \"version\": 1,\r\n\t\"footer_size\": 65536,\n  \"files\": [ ]\n}\n"),
         "ok"},
        {"array form", bundle_with_footer(R"([1,65536,[["meta.json",0,2]]])", "{}"), "ok"},
        {"garbage after zero",
         [] {
             // The JSON ends after 44 bytes and zeros follow, so this byte near the block's end
             // lies past the first zero and must not reach the parser.
             Bytes b = bundle_with_footer(R"({"version":1,"footer_size":65536,"files":[]})");
             b[b.size() - 10] = 'x';
             return b;
         }(),
         "ok"},
        {"version 2", bundle_with_footer(R"({"version":2,"footer_size":65536,"files":[]})"),
         "unsupported bundle version: 2"},
        {"missing files", bundle_with_footer(R"({"version":1,"footer_size":65536})"),
         "invalid footer: missing field `files`"},
        {"missing footer_size", bundle_with_footer(R"({"version":1,"files":[]})"),
         "invalid footer: missing field `footer_size`"},
        {"files twice", bundle_with_footer(R"({"version":1,"footer_size":1,"files":[],"files":[]})"),
         "invalid footer: duplicate field `files`"},
        {"entry missing length",
         bundle_with_footer(R"({"version":1,"footer_size":1,"files":[{"name":"a","offset":0}]})"),
         "invalid footer: missing field `length`"},
        {"short array", bundle_with_footer(R"([1,65536])"),
         "invalid footer: invalid length 2, expected struct BundleFooter with 3 elements"},
        {"short entry array", bundle_with_footer(R"([1,65536,[["a",0]]])"),
         "invalid footer: invalid length 2, expected struct BundleFileEntry with 3 elements"},
        {"wrong type", bundle_with_footer(R"("footer")"),
         "invalid footer: invalid type: string \"footer\", expected struct BundleFooter"},
        {"version over 32 bits", bundle_with_footer(R"({"version":4294967296,"footer_size":1,"files":[]})"),
         "invalid footer: invalid value: integer `4294967296`, expected u32"},
        {"offset over 64 bits",
         bundle_with_footer(
             R"({"version":1,"footer_size":1,"files":[{"name":"a","offset":18446744073709551616,"length":0}]})"),
         "invalid footer: invalid value: integer `18446744073709551616`, expected u64"},
        {"negative", bundle_with_footer(R"({"version":-1,"footer_size":1,"files":[]})"),
         "invalid footer: invalid value: integer `-1`"},
        {"float", bundle_with_footer(R"({"version":1.0,"footer_size":1,"files":[]})"),
         "invalid footer: invalid type: floating point `1.0`"},
        {"widest values",
         bundle_with_footer(R"({"version":1,"footer_size":)" + max + R"(,"files":[{"name":"a","offset":)" + max +
                            R"(,"length":)" + max + "}]}"),
         "ok"},
        {"trailing text", bundle_with_footer(R"({"version":1,"footer_size":1,"files":[]} x)"),
         "invalid footer: trailing characters at line 1 column 41"},
        {"no zero byte", Bytes(65536, ' '), "invalid footer: EOF while parsing a value"},
        {"deep unknown value",
         bundle_with_footer(R"({"x":)" + std::string(200, '[') + std::string(200, ']') +
                            R"(,"version":1,"footer_size":1,"files":[]})"),
         "invalid footer: recursion limit exceeded"},
        {"bad name ..",
         bundle_with_footer(R"({"version":1,"footer_size":1,"files":[{"name":"..","offset":0,"length":0}]})"),
         "invalid footer: bad file name '..'"},
        {"bad name ../x",
         bundle_with_footer(R"({"version":1,"footer_size":1,"files":[{"name":"../x","offset":0,"length":0}]})"),
         "invalid footer: bad file name '../x'"},
        {"bad name .",
         bundle_with_footer(R"({"version":1,"footer_size":1,"files":[{"name":".","offset":0,"length":0}]})"),
         "invalid footer: bad file name '.'"},
        {"bad name empty",
         bundle_with_footer(R"({"version":1,"footer_size":1,"files":[{"name":"","offset":0,"length":0}]})"),
         "invalid footer: bad file name ''"},
        {"bad name NUL",
         bundle_with_footer(R"({"version":1,"footer_size":1,"files":[{"name":"a\u0000b","offset":0,"length":0}]})"),
         "invalid footer: bad file name 'a\\u0000b'"},
        {"bad name slash",
         bundle_with_footer(R"({"version":1,"footer_size":1,"files":[{"name":"/etc/passwd","offset":0,"length":0}]})"),
         "invalid footer: bad file name '/etc/passwd'"},
    };
    for (const auto& c : cases) {
        std::string got = error_of(c.bundle);
        // Only the first want.size() characters count, so an expected text may leave off the tail
        // of a message.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    }
    // A footer text of exactly 65,536 bytes is read whole.
    std::string json = R"({"version":1,"footer_size":65536,"files":[]})";
    // Blanks before the closing brace are legal JSON: 44 characters plus 65,492 blanks make
    // 65,536, again with no zero byte to end the text.
    json.insert(json.size() - 1, std::string(65536 - json.size(), ' '));
    EXPECT_EQ(error_of(bundle_with_footer(json)), "ok");
}

TEST(BundleFormat, TableKeepsTheLaterDuplicateAndAllowsRangesPastTheEnd) {
    // Parsing the table does not refuse member ranges beyond the bundle's size; such a range fails
    // only when that member is read.
    auto r = read(
        bundle_with_footer(R"({"version":1,"footer_size":65536,"files":[{"name":"meta.json","offset":0,"length":1},)"
                           R"({"name":"meta.json","offset":1,"length":2},{"name":"far","offset":999999,"length":10},)"
                           R"({"name":"huge","offset":18446744073709551615,"length":18446744073709551615}]})",
                           "abc"));
    ASSERT_TRUE(r);
    BundleDirectory dir(r->source, r->files);
    // The second entry wins: offset 1, length 2 of "abc" is "bc", where the first would give "a".
    EXPECT_EQ(text(*dir.atomic_read("meta.json")), "bc");
    EXPECT_FALSE(dir.atomic_read("far"));
    // Getting the handle succeeds even for this range. Offset 2^64 - 1 plus 10 would wrap to 9, a
    // position inside the bundle, so the read has to notice the overflow itself.
    auto huge = dir.get_file_handle("huge");
    ASSERT_TRUE(huge);
    EXPECT_FALSE((*huge)->read_bytes(0, 10));  // no wrap-around read
}

TEST(BundleFormat, LocalFileSourceRanges) {
    qm::testing::TempDir dir("bundle");
    write_file(dir / "f", bytes("0123456789"));
    auto f = posix_file_access()->open_read((dir / "f").string());
    ASSERT_TRUE(f);
    LocalFileSource src(std::move(*f), 10);
    EXPECT_EQ(text(*src.read_range(8, 10)), "89");
    // A start past the end of the range gives an empty result, not an error.
    EXPECT_TRUE(src.read_range(5, 3)->empty());
    // One of the two bytes exists, yet the read fails as a whole instead of returning a short
    // result.
    auto past = src.read_range(9, 11);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(past.error().message, "range 9..11 exceeds file length 10");
    EXPECT_NE(src.debug().find("LocalFileSource { file: "), std::string::npos);
    EXPECT_NE(src.debug().find(", len: 10 }"), std::string::npos);
}

TEST(BundleDirectory, Requests) {
    auto r = read(make_bundle({{"meta.json", "{}"}, {"empty", ""}, {"last", "tail"}}));
    ASSERT_TRUE(r);
    BundleDirectory dir(r->source, r->files);
    EXPECT_EQ(dir.debug(), "BundleDirectory(3 files)");
    using K = fts::DirectoryError::Kind;
    // Names match exactly: no case folding, no clean-up of "./", no search by last component, and
    // a byte that is not valid UTF-8 is simply not found. exists answers false as a success, while
    // the other calls report an error.
    for (const char* missing : {"META.JSON", "./meta.json", "x/meta.json", "nope", "\xFF"}) {
        EXPECT_FALSE(*dir.exists(missing)) << missing;
        EXPECT_EQ(dir.get_file_handle(missing).error().kind, K::FileDoesNotExist) << missing;
        EXPECT_EQ(dir.atomic_read(missing).error().kind, K::FileDoesNotExist) << missing;
    }
    auto empty = dir.get_file_handle("empty");
    EXPECT_TRUE((*empty)->is_empty());
    auto last = dir.get_file_handle("last");
    // The two bytes of meta.json and the empty member put the last one at offset 2.
    EXPECT_EQ((*last)->debug(), "BundleFileHandle(offset=2, length=4)");
    EXPECT_EQ((*last)->read_bytes(0, 4)->to_vector(), bytes("tail"));
    EXPECT_EQ((*last)->read_bytes_async(0, 1).error().kind, IoErrorKind::Unsupported);

    auto w = dir.atomic_write("meta.json", bytes("x"));
    EXPECT_EQ(w.error().kind, IoErrorKind::PermissionDenied);
    EXPECT_EQ(w.error().message, "BundleDirectory is read-only");
    // Refusals differ in kind: deleting reports a missing file although meta.json is there, and
    // open_write reports that it exists already. A caller cannot learn from these kinds that the
    // directory is read-only.
    EXPECT_EQ(dir.delete_file("meta.json").error().kind, K::FileDoesNotExist);
    EXPECT_EQ(dir.open_write("meta.json").error().kind, K::FileAlreadyExists);
    // Syncing, locking and watching succeed although nothing can be written, so callers that do
    // these things need no special case for a bundle.
    EXPECT_TRUE(dir.sync_directory());
    EXPECT_TRUE(dir.acquire_lock({"lock", true}));
    bool called = false;
    EXPECT_TRUE(dir.watch([&] { called = true; }));
    EXPECT_FALSE(called);

    auto none = read(make_bundle({}));
    EXPECT_EQ(BundleDirectory(none->source, none->files).debug(), "BundleDirectory(0 files)");
}
