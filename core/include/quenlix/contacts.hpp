// contacts.hpp: the trust-on-first-use store of contacts' identity keys.
//
// The first key a contact presents under a name is pinned; every later key is
// compared with the pin and a different one is reported, never accepted
// silently. Beside the pin each contact carries whether the user compared the
// safety emoji out of band, and the pairwise root once it is established. The
// store is saved as one at-rest blob under the device storage key.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlix/common.hpp"
#include "quenlix/identity.hpp"

namespace quenlix::contacts {

using identity::PublicKey;
using Root = Secret<32>;

// CONTACTS_FORMAT_V1 is the format byte at the head of the saved plaintext.
inline constexpr std::uint8_t CONTACTS_FORMAT_V1 = 1;
// MAX_NAME_LEN is the longest name, in UTF-8 bytes, the saved format can
// carry: its length field is 16 bits wide.
inline constexpr std::size_t MAX_NAME_LEN = 0xFFFF;
// An entry record is name length(2) name(N) pubkey(32) verified(1) root
// flag(1) [root(32)].
inline constexpr std::size_t ENTRY_FIXED_LEN = 36;
inline constexpr std::size_t ROOT_LEN = 32;

// PinCheck is what verify_or_pin found; a result, not an error.
struct PinCheck {
  enum class Kind : std::uint8_t { New, Known, Changed };
  Kind kind = Kind::New;
  // Changed only: the key that is still pinned and its verified flag. Zero and
  // false for New and Known.
  PublicKey pinned{};
  bool was_verified = false;

  [[nodiscard]] static PinCheck make_new() noexcept { return {Kind::New, {}, false}; }
  [[nodiscard]] static PinCheck make_known() noexcept { return {Kind::Known, {}, false}; }
  [[nodiscard]] static PinCheck make_changed(const PublicKey& pinned, bool was_verified) noexcept {
    return {Kind::Changed, pinned, was_verified};
  }

  friend bool operator==(const PinCheck&, const PinCheck&) = default;
};

[[nodiscard]] std::string to_string(PinCheck::Kind kind);
[[nodiscard]] std::string to_string(const PinCheck& check);
std::ostream& operator<<(std::ostream& os, PinCheck::Kind kind);
std::ostream& operator<<(std::ostream& os, const PinCheck& check);

// Entry is what the store keeps per name, fields in the order they are saved.
struct Entry {
  PublicKey pubkey{};
  bool verified = false;
  std::optional<Root> root;  // absent until established; secret

  [[nodiscard]] Entry clone() const {
    return {pubkey, verified, root ? std::optional<Root>(root->clone()) : std::nullopt};
  }
};

// Listing is one line of entries(): everything but the root.
struct Listing {
  std::string name;
  PublicKey pubkey{};
  bool verified = false;
  friend bool operator==(const Listing&, const Listing&) = default;
};

// Contacts is the store: an ordered map from name (UTF-8, ordered by its
// bytes) to Entry. Every name it holds is valid UTF-8 of at most MAX_NAME_LEN
// bytes, so that to_encrypted always writes a length that agrees with its name
// and from_encrypted can read back everything that was saved.
//
// The map is kept as one vector sorted by name: saving and loading a store of
// thousands of contacts then cost little more than sealing its bytes, while a
// single pin or removal moves at most the entries behind it.
class Contacts {
 public:
  Contacts() = default;
  Contacts(Contacts&&) noexcept = default;
  Contacts& operator=(Contacts&&) noexcept = default;
  Contacts(const Contacts&) = delete;
  Contacts& operator=(const Contacts&) = delete;

  // make_new returns the empty store (the default value).
  [[nodiscard]] static Contacts make_new() { return Contacts(); }
  [[nodiscard]] Contacts clone() const;

  // verify_or_pin pins `peer` under a new name (New), or compares it with the
  // pin (Known, or Changed with the pin left untouched). Absent, with nothing
  // changed, for a name the store cannot save: longer than MAX_NAME_LEN bytes
  // or not UTF-8.
  [[nodiscard]] std::optional<PinCheck> verify_or_pin(std::string_view name, const PublicKey& peer);

  // get is the pinned key, or absent for an unknown name.
  [[nodiscard]] std::optional<PublicKey> get(std::string_view name) const;
  // is_verified is false for an unknown name.
  [[nodiscard]] bool is_verified(std::string_view name) const;
  // root is a copy of the pairwise root, or absent when the name is unknown or
  // has none yet.
  [[nodiscard]] std::optional<Root> root(std::string_view name) const;

  // establish_root sets the root once: true only when the contact exists and
  // had none. A second call changes nothing, so a root cannot be swapped under
  // an established pair; only accept_new_identity replaces it.
  [[nodiscard]] bool establish_root(std::string_view name, const Root& root);

  // rotate_identity re-pins a contact whose old key vouched for the new one (a
  // verified migration record): root and verified flag carry over. False, and
  // nothing created, for an unknown name.
  [[nodiscard]] bool rotate_identity(std::string_view name, const PublicKey& new_pub);

  // accept_new_identity re-pins a contact to a key nothing vouched for but the
  // user accepted: installs `new_root` and clears verified, so the user must
  // compare the new safety emoji. False, and nothing created, for an unknown
  // name.
  [[nodiscard]] bool accept_new_identity(std::string_view name, const PublicKey& new_pub, const Root& new_root);

  // mark_verified records that the user compared the safety emoji; false for
  // an unknown name.
  [[nodiscard]] bool mark_verified(std::string_view name);

  // remove deletes a contact; false when there was none.
  bool remove(std::string_view name);

  // entries lists (name, key, verified) in ascending byte order of names.
  // Roots are not exposed here.
  [[nodiscard]] std::vector<Listing> entries() const;

  [[nodiscard]] std::size_t len() const noexcept { return map_.size(); }
  [[nodiscard]] bool is_empty() const noexcept { return map_.empty(); }

  // to_encrypted seals the whole store at rest under "quenlix/contacts-at-rest/v1".
  // The plaintext (which holds the roots) lives only in a wiped buffer. Fatal
  // only if the random source fails.
  [[nodiscard]] Bytes to_encrypted(const Secret<32>& storage_key) const;

  // from_encrypted opens and parses a saved store; absent for a wrong key, any
  // change to the blob and any malformed plaintext. Never aborts.
  [[nodiscard]] static std::optional<Contacts> from_encrypted(const Secret<32>& storage_key, ByteView blob);

  // encode_plaintext and parse_plaintext are the saved plaintext without the
  // sealing, for tests and fuzzing. The plaintext holds roots: keep it in the
  // wiped buffer it comes in.
  [[nodiscard]] SecretBytes encode_plaintext() const;
  [[nodiscard]] static std::optional<Contacts> parse_plaintext(ByteView plaintext);

 private:
  struct Slot {
    // A constructor rather than an aggregate: a slot is always built from its
    // values, never zeroed first (loading builds thousands of them).
    Slot(std::string n, Entry e) noexcept : name(std::move(n)), entry(std::move(e)) {}
    // From a name inside a loaded plaintext: the name is copied straight into
    // the slot.
    Slot(ByteView n, const PublicKey& pubkey, bool verified)
        : name(reinterpret_cast<const char*>(n.data()), n.size()), entry{pubkey, verified, std::nullopt} {}
    std::string name;
    Entry entry;
  };
  [[nodiscard]] std::vector<Slot>::iterator lower_bound(std::string_view name);
  [[nodiscard]] Entry* find(std::string_view name);
  [[nodiscard]] const Entry* find(std::string_view name) const;
  [[nodiscard]] std::size_t plaintext_len() const noexcept;
  void write_plaintext(std::uint8_t* out) const noexcept;

  std::vector<Slot> map_;  // strictly ascending by name bytes
};

}  // namespace quenlix::contacts
