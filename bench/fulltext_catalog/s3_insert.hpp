#pragma once
// INSERT of 1,000 rows into an attached "s3://" bundle of about 64 MiB on the scripted S3
// server (20 ms per answer, 100 MB/s per connection), against one read of the object and one
// PUT through the project's S3 client and against curl's GET and PUT, with the INSERT's peak RSS.
#include <cstddef>

namespace fulltext_catalog_bench {

// Must run before the process starts any thread: the server and the bundle's writer run in
// child processes, so that the RSS measured is the INSERT's own. Gives whether the aims are met.
bool s3_insert_bench(std::size_t bundle_docs);

}  // namespace fulltext_catalog_bench
