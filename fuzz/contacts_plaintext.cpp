// Fuzzes the contacts store's plaintext parser (the part of from_encrypted
// behind the AEAD). An accepted plaintext re-encodes to a canonical form
// (names in byte order, a repeated name's last record winning) that parses
// back to itself, is never longer than the input, and equals the input byte
// for byte when the input's names were already strictly ascending.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quenlix/contacts.hpp"

namespace {

// names_ascending walks an input the parser accepted, independently of it.
bool names_ascending(const std::uint8_t* data, std::size_t size) {
  std::size_t p = 1;
  std::string prev;
  bool first = true;
  while (p < size) {
    const std::size_t n = (std::size_t{data[p]} << 8) | data[p + 1];
    std::string name(reinterpret_cast<const char*>(data + p + 2), n);
    if (!first && !(prev < name)) return false;
    prev = std::move(name);
    first = false;
    p += 2 + n + 32 + 1;
    p += 1 + (data[p] == 1 ? 32 : 0);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlix;
  const ByteView in(data, size);
  const auto store = contacts::Contacts::parse_plaintext(in);
  if (!store) return 0;
  const SecretBytes canonical = store->encode_plaintext();
  if (canonical.size() > size) __builtin_trap();
  const auto again = contacts::Contacts::parse_plaintext(canonical.view());
  if (!again || !(again->encode_plaintext() == canonical) || again->len() != store->len()) __builtin_trap();
  if (names_ascending(data, size) && !(canonical.view().size() == size &&
                                       std::equal(in.begin(), in.end(), canonical.view().begin()))) {
    __builtin_trap();
  }
  return 0;
}
