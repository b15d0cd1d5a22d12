// contacts_test.cpp: contact pins and their sealed store.
#include "quenlix/contacts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quenlix/crypto.hpp"

namespace quenlix::contacts {
namespace {

// Builds a key with all 32 bytes set to fill, so key(1) and key(2) differ and a test's expected
// pins read plainly.
PublicKey key(std::uint8_t fill) {
  PublicKey k;
  k.fill(fill);
  return k;
}

// One random storage key for the whole test run; reload, load_plaintext and the layout test all
// seal and open under it, so their blobs only open within the same process.
const Secret<32> kStorage = Secret<32>::random();

// Saves and loads through the encrypted path; if loading fails it records a failure and returns an
// empty store, so the calling test keeps running and fails on its later checks.
Contacts reload(const Contacts& c) {
  auto back = Contacts::from_encrypted(kStorage, c.to_encrypted(kStorage));
  EXPECT_TRUE(back.has_value());
  return back ? std::move(*back) : Contacts();
}

// Compares two stores through everything they expose, roots included.
void expect_same(const Contacts& a, const Contacts& b) {
  EXPECT_EQ(a.entries(), b.entries());
  EXPECT_EQ(a.encode_plaintext(), b.encode_plaintext());
}

// Pinning is first-use-wins: New on the first key, Known on the same key again, and Changed on a
// different key, carrying the kept pin and the verified flag at that moment, while get still
// returns key(1).
TEST(Contacts, PinsOnFirstUseAndReportsAChangedKeyWithoutReplacingIt) {
  Contacts c;
  EXPECT_EQ(c.verify_or_pin("bob", key(1)), PinCheck::make_new());
  EXPECT_FALSE(c.is_verified("bob"));
  EXPECT_FALSE(c.root("bob"));
  EXPECT_EQ(c.verify_or_pin("bob", key(1)), PinCheck::make_known());
  EXPECT_EQ(c.verify_or_pin("bob", key(2)), PinCheck::make_changed(key(1), false));
  EXPECT_EQ(c.get("bob"), key(1));

  EXPECT_TRUE(c.mark_verified("bob"));
  // Once verified, a changed key reports true in Changed, and the pin, the flag and the single
  // entry all stay as they were.
  EXPECT_EQ(c.verify_or_pin("bob", key(2)), PinCheck::make_changed(key(1), true));
  EXPECT_EQ(c.get("bob"), key(1));
  EXPECT_TRUE(c.is_verified("bob"));
  EXPECT_EQ(c.len(), 1u);
}

// Every query returns empty and every mutator returns false for a name that was never pinned, and
// none of them creates an entry, so len stays at the one pinned name.
TEST(Contacts, UnknownNamesChangeNothing) {
  Contacts c;
  ASSERT_TRUE(c.verify_or_pin("alice", key(1)));
  const Root r = Root::random();
  EXPECT_FALSE(c.get("bob"));
  EXPECT_FALSE(c.is_verified("bob"));
  EXPECT_FALSE(c.root("bob"));
  EXPECT_FALSE(c.establish_root("bob", r));
  EXPECT_FALSE(c.rotate_identity("bob", key(2)));
  EXPECT_FALSE(c.accept_new_identity("bob", key(2), r));
  EXPECT_FALSE(c.mark_verified("bob"));
  EXPECT_FALSE(c.remove("bob"));
  EXPECT_EQ(c.len(), 1u);
  EXPECT_FALSE(c.get("bob"));
}

// establish_root only fills an empty slot: the second call returns false and the first root stays,
// through a save and load as well.
TEST(Contacts, RootIsEstablishedOnceAndSurvivesSaving) {
  Contacts c;
  ASSERT_TRUE(c.verify_or_pin("bob", key(1)));
  const Root first = Root::random();
  const Root second = Root::random();
  EXPECT_TRUE(c.establish_root("bob", first));
  EXPECT_FALSE(c.establish_root("bob", second)) << "a second root must not replace the first";
  ASSERT_TRUE(c.root("bob"));
  EXPECT_EQ(*c.root("bob"), first);

  const Contacts back = reload(c);
  ASSERT_TRUE(back.root("bob"));
  EXPECT_EQ(*back.root("bob"), first);
  expect_same(c, back);
}

// rotate_identity swaps the key but keeps the verified flag and the root; accept_new_identity
// swaps key and root and clears the flag, after which the old key(2) counts as a change against
// key(3).
TEST(Contacts, RotateKeepsTrustAcceptNewIdentityResetsIt) {
  Contacts c;
  const Root root = Root::random();
  ASSERT_TRUE(c.verify_or_pin("bob", key(1)));
  ASSERT_TRUE(c.establish_root("bob", root));
  ASSERT_TRUE(c.mark_verified("bob"));

  EXPECT_TRUE(c.rotate_identity("bob", key(2)));
  EXPECT_EQ(c.get("bob"), key(2));
  EXPECT_TRUE(c.is_verified("bob"));
  EXPECT_EQ(*c.root("bob"), root);

  const Root fresh = Root::random();
  EXPECT_TRUE(c.accept_new_identity("bob", key(3), fresh));
  EXPECT_EQ(c.get("bob"), key(3));
  EXPECT_FALSE(c.is_verified("bob"));
  EXPECT_EQ(*c.root("bob"), fresh);
  EXPECT_EQ(c.verify_or_pin("bob", key(2)), PinCheck::make_changed(key(3), false));
  EXPECT_EQ(c.len(), 1u);
}

// Entries come back sorted by raw bytes: 'Z' (0x5A) before 'a' (0x61), and the name starting 0xC3
// after every ASCII name; removing twice returns false the second time and leaves len at 3.
TEST(Contacts, RemoveAndOrder) {
  Contacts c;
  // Byte order: upper case before lower case, multi-byte UTF-8 after ASCII.
  for (const char* name : {"bob", "\xC3\xA9mile", "alice", "Zed"}) ASSERT_TRUE(c.verify_or_pin(name, key(1)));
  std::vector<std::string> names;
  for (const auto& e : c.entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alice", "bob", "\xC3\xA9mile"}));

  EXPECT_TRUE(c.remove("bob"));
  EXPECT_EQ(c.len(), 3u);
  EXPECT_FALSE(c.remove("bob"));
  EXPECT_EQ(c.len(), 3u);
  EXPECT_FALSE(c.is_empty());
}

// An empty store encodes to the format byte 1 with no entries, and its sealed form is exactly that
// one byte plus AT_REST_OVERHEAD.
TEST(Contacts, EmptyStoreSavesAsTheFormatByteAlone) {
  Contacts c;
  EXPECT_TRUE(c.is_empty());
  const SecretBytes plain = c.encode_plaintext();
  EXPECT_EQ(to_bytes(plain.view()), Bytes{1});
  EXPECT_EQ(c.to_encrypted(kStorage).size(), 1 + crypto::AT_REST_OVERHEAD);
  EXPECT_TRUE(reload(c).is_empty());
}

TEST(Contacts, SavedPlaintextLayout) {
  Contacts c;
  ASSERT_TRUE(c.verify_or_pin("b", key(0xBB)));
  ASSERT_TRUE(c.verify_or_pin("a", key(0xAA)));
  ASSERT_TRUE(c.mark_verified("b"));
  Root r;
  r.array().fill(0x77);
  ASSERT_TRUE(c.establish_root("b", r));

  // Trace: format byte 1, then entries in name order although "b" was pinned first; "a" is length
  // 0,1 (two bytes, high byte first), 'a', 32 key bytes, verified 0, root flag 0; then "b" follows
  // with verified 1, root flag 1 and the 32 root bytes.
  Bytes want = {1, 0, 1, 'a'};
  want.insert(want.end(), 32, 0xAA);
  want.insert(want.end(), {0, 0, 0, 1, 'b'});
  want.insert(want.end(), 32, 0xBB);
  want.insert(want.end(), {1, 1});
  want.insert(want.end(), 32, 0x77);
  const SecretBytes got = c.encode_plaintext();
  EXPECT_EQ(to_bytes(got.view()), want);
  // The saved blob is the standard at-rest blob of exactly that plaintext.
  const auto opened = crypto::open_at_rest(kStorage, as_bytes("quenlix/contacts-at-rest/v1"), c.to_encrypted(kStorage));
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_bytes(opened->view()), want);
  expect_same(c, reload(c));
}

// A wrong key, any single flipped bit anywhere in the blob and any shorter prefix (zero bytes
// included) must each make loading fail.
TEST(Contacts, FromEncryptedRefusesWrongKeyTamperingAndTruncation) {
  Contacts c;
  ASSERT_TRUE(c.verify_or_pin("bob", key(1)));
  ASSERT_TRUE(c.establish_root("bob", Root::random()));
  const Bytes blob = c.to_encrypted(kStorage);
  EXPECT_FALSE(Contacts::from_encrypted(Secret<32>::random(), blob));
  for (std::size_t i = 0; i < blob.size() * 8; ++i) {
    Bytes b = blob;
    b[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_FALSE(Contacts::from_encrypted(kStorage, b)) << "flipped bit " << i;
  }
  for (std::size_t n = 0; n < blob.size(); ++n) {
    EXPECT_FALSE(Contacts::from_encrypted(kStorage, ByteView(blob).first(n))) << "cut to " << n;
  }
  // Another store's AAD is another domain.
  const Bytes other = crypto::seal_at_rest(kStorage, as_bytes("quenlix/message-log-at-rest/v1"), c.encode_plaintext());
  EXPECT_FALSE(Contacts::from_encrypted(kStorage, other));
}

// Writes one raw entry: 16-bit name length, name bytes, a 32-byte key of 0x5A, then the tail bytes
// as given for the verified and root flags, with no checks, so malformed entries can be built.
Bytes entry(std::string_view name, std::initializer_list<std::uint8_t> tail) {
  Writer w;
  w.u16(static_cast<std::uint16_t>(name.size())).bytes(as_bytes(name)).bytes(Bytes(32, 0x5A));
  for (std::uint8_t b : tail) w.u8(b);
  return std::move(w).take();
}

// Seals any plaintext under the store's own label, so the authenticated decryption passes and only
// the parser decides.
std::optional<Contacts> load_plaintext(ByteView plaintext) {
  return Contacts::from_encrypted(kStorage,
                                  crypto::seal_at_rest(kStorage, as_bytes("quenlix/contacts-at-rest/v1"), plaintext));
}

TEST(Contacts, FromEncryptedRefusesMalformedPlaintexts) {
  const Bytes ok = concat({Bytes{1}, entry("x", {0, 0})});
  const Bytes with_root = concat({Bytes{1}, entry("x", {1, 1}), Bytes(32, 9)});
  struct Case {
    const char* name;
    Bytes plaintext;
  };
  // Each case must be refused by both loaders; for "key cut short" the 20 bytes are the format
  // byte, two length bytes, 'x' and only 16 of the 32 key bytes.
  const Case cases[] = {
      {"empty plaintext", {}},
      {"format byte 0", {0}},
      {"format byte 2", {2}},
      {"name of 5 bytes announced, none present", {1, 0x00, 0x05}},
      {"name of 65535 bytes announced, one present", {1, 0xFF, 0xFF, 0x41}},
      {"lone length byte", {1, 0x00}},
      {"root flag 1 with only 10 root bytes", concat({Bytes{1}, entry("x", {0, 1}), Bytes(10, 9)})},
      {"root flag missing", concat({Bytes{1}, entry("x", {0})})},
      {"verified byte missing", concat({Bytes{1}, entry("x", {})})},
      {"key cut short", Bytes(ok.begin(), ok.begin() + 20)},
      {"verified byte 2", concat({Bytes{1}, entry("x", {2, 0})})},
      {"root flag 2", concat({Bytes{1}, entry("x", {0, 2})}), },
      {"root flag 0xFF with 32 bytes after", concat({Bytes{1}, entry("x", {0, 0xFF}), Bytes(32, 9)})},
      {"name not UTF-8", concat({Bytes{1}, entry("\xC3(", {0, 0})})},
      {"well-formed entry and one extra byte", concat({ok, Bytes{0}})},
      {"entry with root and one extra byte", concat({with_root, Bytes{0}})},
      {"second entry truncated", concat({ok, entry("y", {0})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(load_plaintext(c.plaintext));
    EXPECT_FALSE(Contacts::parse_plaintext(c.plaintext));
  }
}

TEST(Contacts, FromEncryptedAcceptsWellFormedPlaintexts) {
  const auto one = load_plaintext(concat({Bytes{1}, entry("x", {0, 0})}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->len(), 1u);
  EXPECT_EQ(one->get("\x78"), key(0x5A));
  EXPECT_FALSE(one->is_verified("x"));
  EXPECT_FALSE(one->root("x"));

  // A repeated name is not an error: the later record wins. Order is not checked.
  const auto dup = load_plaintext(concat({Bytes{1}, entry("y", {0, 0}), entry("x", {0, 0}), entry("x", {1, 1}),
                                          Bytes(32, 9)}));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->len(), 2u);
  EXPECT_TRUE(dup->is_verified("x"));
  ASSERT_TRUE(dup->root("x"));
  // With "x" given twice, len is 2 and the second record's verified flag and root of 9s are what
  // load, and the sorted store puts "x" ahead of "y".
  EXPECT_EQ(dup->root("x")->array(), (Bytes32{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                             9, 9, 9, 9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(dup->entries().front().name, "x");

  // Out of order, with long shared prefixes: loaded in byte order all the same.
  const auto unsorted = load_plaintext(concat({Bytes{1}, entry("abcdefgh-2", {0, 0}), entry("b", {0, 0}),
                                               entry("abcdefgh-10", {0, 0}), entry("abcdefgh-1", {1, 0})}));
  ASSERT_TRUE(unsorted);
  std::vector<std::string> names;
  for (const auto& e : unsorted->entries()) names.push_back(e.name);
  // Byte order puts a prefix first ("abcdefgh-1" before "abcdefgh-10") and compares '1' below '2'
  // at the first difference, so "-10" sorts before "-2".
  EXPECT_EQ(names, (std::vector<std::string>{"abcdefgh-1", "abcdefgh-10", "abcdefgh-2", "b"}));
  EXPECT_TRUE(unsorted->is_verified("abcdefgh-1"));

  // Each pair saved the wrong way round, by byte order (bytes above 0x7F sort
  // after ASCII), with the difference inside and after the first eight bytes
  // and as a prefix: every one is noticed and put back in order.
  const std::vector<std::pair<std::string, std::string>> descending = {
      {"\xC3\xA9", "z"},
      {"\xC3\xA9" "bcdefghij", "zbcdefghij"},
      {"abcdefgh\xC3\xA9", "abcdefghz"},
      {"abcdefghijklmnoq", "abcdefghijklmnop"},
      {"abcdefghij", "abcdefgh"},
      {"abcdefgh", "abcdefg"},
  };
  // Each pair is saved high name first; loading must put the low name first, whether the
  // difference is in the first byte, after the eighth byte, or is only a longer name.
  for (const auto& [high, low] : descending) {
    const auto loaded = load_plaintext(concat({Bytes{1}, entry(high, {0, 0}), entry(low, {0, 0})}));
    ASSERT_TRUE(loaded) << high;
    ASSERT_EQ(loaded->len(), 2u);
    EXPECT_EQ(loaded->entries().front().name, low) << high;
  }

  // An empty name is a name.
  const auto empty_name = load_plaintext(concat({Bytes{1}, entry("", {1, 0})}));
  ASSERT_TRUE(empty_name);
  EXPECT_TRUE(empty_name->is_verified(""));
}

// The saved length field is 16 bits: a name that cannot be saved faithfully,
// or that the loader would refuse, must never enter the store, or saving it
// would write a store that can no longer be loaded.
TEST(Contacts, NamesTheStoreCannotSaveAreRefusedWhenPinning) {
  // Exactly MAX_NAME_LEN bytes is accepted; one more, 70000 (above the 65535 a 16-bit length
  // holds), a 0xFF byte or an encoded UTF-16 surrogate are each refused without adding an entry,
  // and the longest name loads back unchanged.
  Contacts c;
  const std::string longest(MAX_NAME_LEN, 'n');
  EXPECT_EQ(c.verify_or_pin(longest, key(1)), PinCheck::make_new());
  EXPECT_FALSE(c.verify_or_pin(std::string(MAX_NAME_LEN + 1, 'n'), key(1)));
  EXPECT_FALSE(c.verify_or_pin(std::string(70000, 'n'), key(1)));
  EXPECT_FALSE(c.verify_or_pin("bad\xFFname", key(1)));
  EXPECT_FALSE(c.verify_or_pin("\xED\xA0\x80", key(1))) << "a UTF-16 surrogate";
  EXPECT_EQ(c.len(), 1u);

  const Contacts back = reload(c);
  EXPECT_EQ(back.get(longest), key(1));
  expect_same(c, back);
}

// The clone holds its own copies: marking it verified leaves the source entry unverified.
TEST(Contacts, CloneIsIndependent) {
  Contacts c;
  ASSERT_TRUE(c.verify_or_pin("bob", key(1)));
  ASSERT_TRUE(c.establish_root("bob", Root::random()));
  Contacts d = c.clone();
  expect_same(c, d);
  ASSERT_TRUE(d.mark_verified("bob"));
  EXPECT_FALSE(c.is_verified("bob"));
}

}  // namespace
}  // namespace quenlix::contacts
