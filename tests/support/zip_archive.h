// MakeZip: a ZIP archive built in memory, for tests that serve yearly archives.
// Header-only; the test binary links libzip (through halvorin_ingest).
#pragma once

#include <zip.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace halvorin::testing {

// The bytes of an archive holding `entries` (name, content) in this order,
// deflated.
inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (out == nullptr) throw std::runtime_error("MakeZip: no buffer");
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(out);
    throw std::runtime_error("MakeZip: cannot open");
  }
  for (const auto& [name, content] : entries) {
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (data == nullptr || zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(data);
      zip_discard(archive);
      zip_source_free(out);
      throw std::runtime_error("MakeZip: cannot add " + name);
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(out);
    throw std::runtime_error("MakeZip: cannot write");
  }
  std::string bytes;
  if (zip_source_open(out) == 0) {
    char buf[8192];
    zip_int64_t n;
    while ((n = zip_source_read(out, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    zip_source_close(out);
  }
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

}  // namespace halvorin::testing
