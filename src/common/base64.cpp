#include "common/base64.h"

#include <array>
#include <cstdint>

namespace tavrix {

namespace {

constexpr char kStandardChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kPad = '=';
constexpr std::uint8_t kInvalid = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable makeDecodeTable(const char* chars) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (std::uint8_t value = 0; value < 64; ++value) table[static_cast<unsigned char>(chars[value])] = value;
  return table;
}

constexpr DecodeTable kStandardTable = makeDecodeTable(kStandardChars);
constexpr DecodeTable kUrlTable = makeDecodeTable(kUrlChars);

const char* encodeChars(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Url ? kUrlChars : kStandardChars;
}

const DecodeTable& decodeTable(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Url ? kUrlTable : kStandardTable;
}

std::unexpected<Error> illegalAt(std::size_t offset) {
  return fail("illegal base64 data at input byte " + std::to_string(offset));
}

// Appends the bytes of a quantum of `count` characters (2..4) whose 6-bit values are in `bits`.
// Bits below the last whole byte are dropped.
void appendQuantum(std::string& out, std::uint32_t bits, int count) {
  bits <<= 6 * (4 - count);
  for (int i = 0; i < count - 1; ++i) out.push_back(static_cast<char>((bits >> (16 - 8 * i)) & 0xff));
}

// Checks the padding that starts at text[pos] after `count` characters of the last quantum and
// that nothing follows it. Returns the offset of the first fault, or npos when all is well.
std::size_t checkPadding(std::string_view text, std::size_t pos, int count) {
  std::size_t end = pos + 1;
  switch (count) {
    case 2:
      if (end == text.size()) return end;  // "xx=" is missing its second '='
      if (text[end] != kPad) return end;
      ++end;
      break;
    case 3:
      break;
    default:
      return pos;  // "=" cannot stand for more than two characters
  }
  return end == text.size() ? std::string_view::npos : end;
}

// Decodes the leading quanta of `text` whose four characters are all in the alphabet, four at a
// time with one test per quantum, and appends their bytes to `out`. Returns the characters used;
// the caller goes on from there with the quantum that holds padding or a fault, if any.
std::size_t decodeWholeQuanta(std::string_view text, const DecodeTable& table, std::string& out) {
  const std::size_t quanta = text.size() / 4;
  const std::size_t start = out.size();
  out.resize(start + quanta * 3);
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  char* dst = out.data() + start;
  std::size_t done = 0;
  for (; done < quanta; ++done, src += 4, dst += 3) {
    const std::uint32_t a = table[src[0]], b = table[src[1]], c = table[src[2]], d = table[src[3]];
    if (((a | b | c | d) & 0x80U) != 0) break;  // kInvalid is the only value with its top bit set
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    dst[0] = static_cast<char>(v >> 16);
    dst[1] = static_cast<char>(v >> 8 & 0xff);
    dst[2] = static_cast<char>(v & 0xff);
  }
  out.resize(start + done * 3);
  return done * 4;
}

}  // namespace

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* chars = encodeChars(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(chars[v >> 18 & 63]);
    out.push_back(chars[v >> 12 & 63]);
    out.push_back(chars[v >> 6 & 63]);
    out.push_back(chars[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out.push_back(chars[v >> 18 & 63]);
  out.push_back(chars[v >> 12 & 63]);
  if (rest == 2) out.push_back(chars[v >> 6 & 63]);
  if (padding == Base64Padding::Padded) out.append(rest == 1 ? 2 : 1, kPad);
  return out;
}

Result<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const DecodeTable& table = decodeTable(alphabet);
  const bool padded = padding == Base64Padding::Padded;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);

  std::uint32_t bits = 0;
  int count = 0;  // characters in the current quantum
  for (std::size_t pos = decodeWholeQuanta(text, table, out); pos < text.size(); ++pos) {
    const char c = text[pos];
    const std::uint8_t value = table[static_cast<unsigned char>(c)];
    if (value == kInvalid) {
      if (c != kPad || !padded) return illegalAt(pos);
      if (const std::size_t fault = checkPadding(text, pos, count); fault != std::string_view::npos) {
        return illegalAt(fault);
      }
      appendQuantum(out, bits, count);
      return out;
    }
    bits = bits << 6 | value;
    if (++count == 4) {
      appendQuantum(out, bits, 4);
      bits = 0;
      count = 0;
    }
  }
  if (count == 0) return out;
  // The text ended inside a quantum: padding was due, or a lone character cannot make a byte.
  if (padded) return illegalAt(text.size() - static_cast<std::size_t>(count));
  if (count == 1) return illegalAt(text.size() - 1);
  appendQuantum(out, bits, count);
  return out;
}

}  // namespace tavrix
