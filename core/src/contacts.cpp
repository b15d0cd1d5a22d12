// contacts.cpp: contact pins and their sealed store.
#include "quenlix/contacts.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "quenlix/crypto.hpp"
#include "utf8_internal.hpp"

namespace quenlix::contacts {

namespace {

constexpr std::string_view CONTACTS_AAD = "quenlix/contacts-at-rest/v1";
static_assert(CONTACTS_AAD.size() == 27);

bool storable_name(std::string_view name) noexcept {
  return name.size() <= MAX_NAME_LEN && detail::is_utf8(name);
}

}  // namespace

// --- rendering -------------------------------------------------------------------

std::string to_string(PinCheck::Kind kind) {
  switch (kind) {
    case PinCheck::Kind::New: return "New";
    case PinCheck::Kind::Known: return "Known";
    case PinCheck::Kind::Changed: return "Changed";
  }
  return "PinCheck(" + std::to_string(static_cast<unsigned>(kind)) + ")";
}

std::string to_string(const PinCheck& check) {
  if (check.kind != PinCheck::Kind::Changed) return to_string(check.kind);
  return "Changed { pinned: " + to_hex(check.pinned) + ", was_verified: " + (check.was_verified ? "true" : "false") +
         " }";
}

std::ostream& operator<<(std::ostream& os, PinCheck::Kind kind) { return os << to_string(kind); }
std::ostream& operator<<(std::ostream& os, const PinCheck& check) { return os << to_string(check); }

// --- the store ---------------------------------------------------------------------

namespace {
// Names compare as their bytes: char_traits<char> orders as unsigned char.
struct ByName {
  template <typename Slot>
  bool operator()(const Slot& slot, std::string_view name) const noexcept {
    return std::string_view(slot.name) < name;
  }
};

// names_less is the byte order of names (the order std::string gives them),
// eight bytes at a time: loading a store checks the order of every adjacent
// pair, and saved names often share a long prefix.
bool names_less(ByteView a, ByteView b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; common - i >= 8; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y;
    }
  }
  for (; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return a.size() < b.size();
}
}  // namespace

std::vector<Contacts::Slot>::iterator Contacts::lower_bound(std::string_view name) {
  return std::lower_bound(map_.begin(), map_.end(), name, ByName{});
}

Entry* Contacts::find(std::string_view name) {
  const auto it = lower_bound(name);
  return it != map_.end() && it->name == name ? &it->entry : nullptr;
}

const Entry* Contacts::find(std::string_view name) const {
  const auto it = std::lower_bound(map_.begin(), map_.end(), name, ByName{});
  return it != map_.end() && it->name == name ? &it->entry : nullptr;
}

Contacts Contacts::clone() const {
  Contacts out;
  out.map_.reserve(map_.size());
  for (const Slot& s : map_) out.map_.push_back({s.name, s.entry.clone()});
  return out;
}

std::optional<PinCheck> Contacts::verify_or_pin(std::string_view name, const PublicKey& peer) {
  const auto it = lower_bound(name);
  if (it != map_.end() && it->name == name) {
    // Public keys: an ordinary comparison is fine.
    if (it->entry.pubkey == peer) return PinCheck::make_known();
    return PinCheck::make_changed(it->entry.pubkey, it->entry.verified);
  }
  // Refused here rather than at save time: a name that enters the store can
  // always be saved and loaded again, and the caller learns at once.
  if (!storable_name(name)) return std::nullopt;
  map_.insert(it, Slot{std::string(name), Entry{peer, false, std::nullopt}});
  return PinCheck::make_new();
}

std::optional<PublicKey> Contacts::get(std::string_view name) const {
  const Entry* e = find(name);
  if (e == nullptr) return std::nullopt;
  return e->pubkey;
}

bool Contacts::is_verified(std::string_view name) const {
  const Entry* e = find(name);
  return e != nullptr && e->verified;
}

std::optional<Root> Contacts::root(std::string_view name) const {
  const Entry* e = find(name);
  if (e == nullptr || !e->root) return std::nullopt;
  return e->root->clone();
}

bool Contacts::establish_root(std::string_view name, const Root& root) {
  Entry* e = find(name);
  if (e == nullptr || e->root) return false;
  e->root = root.clone();
  return true;
}

bool Contacts::rotate_identity(std::string_view name, const PublicKey& new_pub) {
  Entry* e = find(name);
  if (e == nullptr) return false;
  e->pubkey = new_pub;
  return true;
}

bool Contacts::accept_new_identity(std::string_view name, const PublicKey& new_pub, const Root& new_root) {
  Entry* e = find(name);
  if (e == nullptr) return false;
  e->pubkey = new_pub;
  e->root = new_root.clone();
  e->verified = false;
  return true;
}

bool Contacts::mark_verified(std::string_view name) {
  Entry* e = find(name);
  if (e == nullptr) return false;
  e->verified = true;
  return true;
}

bool Contacts::remove(std::string_view name) {
  const auto it = lower_bound(name);
  if (it == map_.end() || it->name != name) return false;
  map_.erase(it);
  return true;
}

std::vector<Listing> Contacts::entries() const {
  std::vector<Listing> out;
  out.reserve(map_.size());
  for (const Slot& s : map_) out.push_back({s.name, s.entry.pubkey, s.entry.verified});
  return out;
}

// --- saved form ------------------------------------------------------------------------

std::size_t Contacts::plaintext_len() const noexcept {
  std::size_t len = 1;
  for (const Slot& s : map_) len += ENTRY_FIXED_LEN + s.name.size() + (s.entry.root ? ROOT_LEN : 0);
  return len;
}

void Contacts::write_plaintext(std::uint8_t* p) const noexcept {
  *p++ = CONTACTS_FORMAT_V1;
  for (const Slot& s : map_) {
    // Every name passed storable_name on its way in (verify_or_pin or
    // parse_plaintext), so the 16-bit length is exact.
    const std::size_t n = s.name.size();
    *p++ = static_cast<std::uint8_t>(n >> 8);
    *p++ = static_cast<std::uint8_t>(n);
    std::memcpy(p, s.name.data(), n);
    p += n;
    std::memcpy(p, s.entry.pubkey.data(), s.entry.pubkey.size());
    p += s.entry.pubkey.size();
    *p++ = s.entry.verified ? 1 : 0;
    if (s.entry.root) {
      *p++ = 1;
      std::memcpy(p, s.entry.root->data(), ROOT_LEN);
      p += ROOT_LEN;
    } else {
      *p++ = 0;
    }
  }
}

SecretBytes Contacts::encode_plaintext() const {
  // Exactly sized up front: growing a wiped buffer would leave copies of the
  // roots behind.
  SecretBytes out(plaintext_len());
  write_plaintext(out.data());
  return out;
}

std::optional<Contacts> Contacts::parse_plaintext(ByteView plaintext) {
  Reader r(plaintext);
  const auto format = r.read_u8();
  if (!format || *format != CONTACTS_FORMAT_V1) return std::nullopt;

  Contacts out;
  // Every entry takes at least ENTRY_FIXED_LEN bytes, so this bounds the
  // count by the (authenticated) input's size; with it no slot, and no root
  // inside one, is ever moved while loading.
  out.map_.reserve(r.remaining() / ENTRY_FIXED_LEN);
  bool ascending = true;
  ByteView previous;  // the last name read, inside the plaintext
  while (!r.at_end()) {
    const auto n = r.read_u16();
    if (!n) return std::nullopt;
    // The name, the key and the verified byte must all be present.
    if (r.remaining() < std::size_t{*n} + 33) return std::nullopt;
    const auto name = r.read_bytes(*n);
    const auto pubkey = r.read_array<32>();
    const auto verified = r.read_u8();
    if (!name || !pubkey || !verified) return std::nullopt;
    if (!detail::is_utf8(*name)) return std::nullopt;
    if (*verified > 1) return std::nullopt;

    const auto flag = r.read_u8();
    if (!flag || *flag > 1) return std::nullopt;
    std::optional<ByteView> root;
    if (*flag == 1) {
      root = r.read_bytes(ROOT_LEN);
      if (!root) return std::nullopt;
    }

    // Built in place from its values (the name straight out of the
    // plaintext); the root is copied once, with no temporary to wipe.
    Slot& s = out.map_.emplace_back(*name, *pubkey, *verified == 1);
    if (root) {
      s.entry.root.emplace();
      std::memcpy(s.entry.root->data(), root->data(), ROOT_LEN);
    }
    if (ascending && out.map_.size() > 1) ascending = names_less(previous, *name);
    previous = *name;
  }

  // Saved stores are strictly ascending. Anything else is still accepted: the
  // order is restored and, of a repeated name, the last record wins.
  if (!ascending) {
    std::stable_sort(out.map_.begin(), out.map_.end(),
                     [](const Slot& a, const Slot& b) { return a.name < b.name; });
    std::vector<Slot> unique;
    unique.reserve(out.map_.size());
    for (std::size_t i = 0; i < out.map_.size(); ++i) {
      if (i + 1 < out.map_.size() && out.map_[i + 1].name == out.map_[i].name) continue;
      unique.push_back(std::move(out.map_[i]));
    }
    out.map_ = std::move(unique);
  }
  return out;
}

Bytes Contacts::to_encrypted(const Secret<32>& storage_key) const {
  // The at-rest blob salt(16) || ciphertext || tag(16), as seal_at_rest makes
  // it, but sealed in place: the plaintext is written straight into the blob
  // and the cipher overwrites it there, so no second copy of the roots exists
  // and a store of thousands of contacts costs one pass over its bytes.
  const std::size_t len = plaintext_len();
  Bytes blob(crypto::AT_REST_SALT_LEN + len + crypto::TAG_LEN);
  random_bytes(MutableByteView(blob.data(), crypto::AT_REST_SALT_LEN));
  const Secret<32> subkey =
      crypto::at_rest_subkey(storage_key, ByteView(blob.data(), crypto::AT_REST_SALT_LEN), as_bytes(CONTACTS_AAD));
  std::uint8_t* body = blob.data() + crypto::AT_REST_SALT_LEN;
  write_plaintext(body);
  crypto::seal_into(subkey, crypto::Nonce{}, as_bytes(CONTACTS_AAD), ByteView(body, len),
                    MutableByteView(body, len + crypto::TAG_LEN));
  return blob;
}

std::optional<Contacts> Contacts::from_encrypted(const Secret<32>& storage_key, ByteView blob) {
  const auto plaintext = crypto::open_at_rest(storage_key, as_bytes(CONTACTS_AAD), blob);
  if (!plaintext) return std::nullopt;
  return parse_plaintext(plaintext->view());
}

}  // namespace quenlix::contacts
