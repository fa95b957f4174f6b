#pragma once
// Test material for the update and asset code: routing databases of a chosen size and zip
// archives built entry by entry with libzip.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/file_probes.h"  // contentOf, modeOf

namespace tavrix::testing {

// A routing database of exactly `size` bytes: records of field 1 (0x0A, varint length, payload).
// Every record but the last holds 1000 bytes of payload; the last takes what is left.
inline std::string makeGeoDat(std::size_t size, char fill = 'g') {
  auto record = [fill](std::size_t payload) {
    std::string r(1, '\x0A');
    std::size_t n = payload;
    do {
      char byte = static_cast<char>(n & 0x7F);
      n >>= 7;
      if (n) byte = static_cast<char>(byte | 0x80);
      r.push_back(byte);
    } while (n);
    return r + std::string(payload, fill);
  };
  std::string out;
  if (size < 300) throw std::logic_error("makeGeoDat: too small");
  while (size - out.size() > 1300) out += record(1000);
  // 300..1300 bytes left: one record whose payload (128..16383 bytes) takes a 2-byte length.
  out += record(size - out.size() - 3);
  if (out.size() != size) throw std::logic_error("makeGeoDat: size not reachable");
  return out;
}

struct ZipEntrySpec {
  std::string name;
  std::string data;
  std::optional<std::uint32_t> unixMode;  // full st_mode, e.g. S_IFLNK | 0777
  bool directory = false;
  bool store = false;                     // no compression
};

// Writes an archive with the entries in order; throws when libzip refuses one.
inline void writeZip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const ZipEntrySpec& e : entries) {
    zip_int64_t index = -1;
    if (e.directory) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) {
      std::string why = zip_strerror(archive);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + e.name + ": " + why);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (e.store) zip_set_file_compression(archive, i, ZIP_CM_STORE, 0);
    if (e.unixMode) zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, *e.unixMode << 16);
  }
  if (zip_close(archive) != 0) {
    std::string why = zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error("zip_close failed: " + why);
  }
}

// Every path under a folder (files, folders, links), relative to it, sorted.
inline std::vector<std::string> treeOf(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavrix::testing
