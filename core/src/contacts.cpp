// contacts.cpp: contact pins and their sealed store.
#include "quenlix/contacts.hpp"

#include "quenlix/crypto.hpp"
#include "utf8_internal.hpp"

namespace quenlix::contacts {

namespace {

constexpr std::string_view CONTACTS_AAD = "quenlix/contacts-at-rest/v1";
static_assert(CONTACTS_AAD.size() == 27);

bool storable_name(std::string_view name) noexcept {
  return name.size() <= MAX_NAME_LEN && detail::is_valid_utf8(name);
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

Contacts Contacts::clone() const {
  Contacts out;
  for (const auto& [name, entry] : map_) out.map_.emplace_hint(out.map_.end(), name, entry.clone());
  return out;
}

std::optional<PinCheck> Contacts::verify_or_pin(std::string_view name, const PublicKey& peer) {
  const auto it = map_.find(name);
  if (it != map_.end()) {
    // Public keys: an ordinary comparison is fine.
    if (it->second.pubkey == peer) return PinCheck::make_known();
    return PinCheck::make_changed(it->second.pubkey, it->second.verified);
  }
  // Refused here rather than at save time: a name that enters the store can
  // always be saved and loaded again, and the caller learns at once.
  if (!storable_name(name)) return std::nullopt;
  map_.emplace(std::string(name), Entry{peer, false, std::nullopt});
  return PinCheck::make_new();
}

std::optional<PublicKey> Contacts::get(std::string_view name) const {
  const auto it = map_.find(name);
  if (it == map_.end()) return std::nullopt;
  return it->second.pubkey;
}

bool Contacts::is_verified(std::string_view name) const {
  const auto it = map_.find(name);
  return it != map_.end() && it->second.verified;
}

std::optional<Root> Contacts::root(std::string_view name) const {
  const auto it = map_.find(name);
  if (it == map_.end() || !it->second.root) return std::nullopt;
  return it->second.root->clone();
}

bool Contacts::establish_root(std::string_view name, const Root& root) {
  const auto it = map_.find(name);
  if (it == map_.end() || it->second.root) return false;
  it->second.root = root.clone();
  return true;
}

bool Contacts::rotate_identity(std::string_view name, const PublicKey& new_pub) {
  const auto it = map_.find(name);
  if (it == map_.end()) return false;
  it->second.pubkey = new_pub;
  return true;
}

bool Contacts::accept_new_identity(std::string_view name, const PublicKey& new_pub, const Root& new_root) {
  const auto it = map_.find(name);
  if (it == map_.end()) return false;
  it->second.pubkey = new_pub;
  it->second.root = new_root.clone();
  it->second.verified = false;
  return true;
}

bool Contacts::mark_verified(std::string_view name) {
  const auto it = map_.find(name);
  if (it == map_.end()) return false;
  it->second.verified = true;
  return true;
}

bool Contacts::remove(std::string_view name) {
  const auto it = map_.find(name);
  if (it == map_.end()) return false;
  map_.erase(it);
  return true;
}

std::vector<Listing> Contacts::entries() const {
  std::vector<Listing> out;
  out.reserve(map_.size());
  for (const auto& [name, entry] : map_) out.push_back({name, entry.pubkey, entry.verified});
  return out;
}

// --- saved form ------------------------------------------------------------------------

SecretBytes Contacts::encode_plaintext() const {
  std::size_t len = 1;
  for (const auto& [name, entry] : map_) len += ENTRY_FIXED_LEN + name.size() + (entry.root ? ROOT_LEN : 0);

  // Written in place into one wiped buffer of the exact size: growing it would
  // leave copies of the roots behind.
  SecretBytes out(len);
  std::uint8_t* p = out.data();
  *p++ = CONTACTS_FORMAT_V1;
  for (const auto& [name, entry] : map_) {
    // Every name passed storable_name on its way in (verify_or_pin or
    // parse_plaintext), so the 16-bit length is exact.
    *p++ = static_cast<std::uint8_t>(name.size() >> 8);
    *p++ = static_cast<std::uint8_t>(name.size());
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    std::memcpy(p, entry.pubkey.data(), entry.pubkey.size());
    p += entry.pubkey.size();
    *p++ = entry.verified ? 1 : 0;
    if (entry.root) {
      *p++ = 1;
      std::memcpy(p, entry.root->data(), ROOT_LEN);
      p += ROOT_LEN;
    } else {
      *p++ = 0;
    }
  }
  return out;
}

std::optional<Contacts> Contacts::parse_plaintext(ByteView plaintext) {
  Reader r(plaintext);
  const auto format = r.read_u8();
  if (!format || *format != CONTACTS_FORMAT_V1) return std::nullopt;

  Contacts out;
  while (!r.at_end()) {
    const auto n = r.read_u16();
    if (!n) return std::nullopt;
    // The name, the key and the verified byte must all be present.
    if (r.remaining() < std::size_t{*n} + 33) return std::nullopt;
    const auto name = r.read_bytes(*n);
    const auto pubkey = r.read_array<32>();
    const auto verified = r.read_u8();
    if (!name || !pubkey || !verified) return std::nullopt;
    if (!detail::is_valid_utf8(*name)) return std::nullopt;
    if (*verified > 1) return std::nullopt;

    const auto flag = r.read_u8();
    if (!flag) return std::nullopt;
    std::optional<Root> root;
    if (*flag == 1) {
      const auto bytes = r.read_bytes(ROOT_LEN);
      if (!bytes) return std::nullopt;
      root = Root::from(*bytes);
    } else if (*flag != 0) {
      return std::nullopt;
    }

    // Saved stores come in ascending order, so the hint makes each insertion
    // constant time. A repeated name replaces the earlier record.
    std::string key(reinterpret_cast<const char*>(name->data()), name->size());
    out.map_.insert_or_assign(out.map_.end(), std::move(key), Entry{*pubkey, *verified == 1, std::move(root)});
  }
  return out;
}

Bytes Contacts::to_encrypted(const Secret<32>& storage_key) const {
  const SecretBytes plaintext = encode_plaintext();
  return crypto::seal_at_rest(storage_key, as_bytes(CONTACTS_AAD), plaintext.view());
}

std::optional<Contacts> Contacts::from_encrypted(const Secret<32>& storage_key, ByteView blob) {
  const auto plaintext = crypto::open_at_rest(storage_key, as_bytes(CONTACTS_AAD), blob);
  if (!plaintext) return std::nullopt;
  return parse_plaintext(plaintext->view());
}

}  // namespace quenlix::contacts
