#include "update/geodata.h"

#include <fstream>
#include <system_error>

namespace tavrix {

namespace {

constexpr char kListRecordTag = 0x0A;  // field 1, length-delimited

// Reads a base-128 varint; false at the end of the stream or when it runs over 10 bytes.
bool readVarint(std::istream& in, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    const int c = in.get();
    if (c == std::char_traits<char>::eof()) return false;
    value |= static_cast<std::uint64_t>(c & 0x7F) << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

bool validateGeoDat(const std::filesystem::path& path, std::uint64_t minSize) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec || size < minSize) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;

  char head[8];
  in.read(head, sizeof head);
  if (in.gcount() <= 3 || head[0] != kListRecordTag) return false;
  in.clear();
  in.seekg(0);

  std::uint64_t offset = 0;
  while (offset < size) {
    if (in.get() != kListRecordTag) return false;
    std::uint64_t length = 0;
    if (!readVarint(in, length)) return false;
    const std::uint64_t bodyStart = static_cast<std::uint64_t>(in.tellg());
    if (length > size - bodyStart) return false;
    offset = bodyStart + length;
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return false;
  }
  return offset == size;
}

}  // namespace tavrix
