// contacts_flow_test.cpp: two people become contacts through a relay, pin each
// other, exchange address records and survive an identity rotation, composed
// the way an application composes the modules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenlix/contacts.hpp"
#include "quenlix/crypto.hpp"
#include "quenlix/directory.hpp"
#include "quenlix/invite.hpp"
#include "quenlix/relay.hpp"
#include "quenlix/rotation.hpp"

namespace quenlix {
namespace {

using contacts::Contacts;
using contacts::PinCheck;
using identity::Identity;

// RelayLink is both applications' side of one relay, through the whole
// request protocol: the client builds and encodes a request with its proof of
// work, the relay application parses it and admits it, and pulled blobs come
// back as an encoded list. Every refusal fails the test.
class RelayLink {
 public:
  explicit RelayLink(std::uint64_t now) : now_(now), relay_(policy()) {}

  void deposit(const relay::Token& token, const Bytes& blob) {
    const auto req = relay::build_deposit(&access_, token, now_, blob, kDifficulty);
    ASSERT_TRUE(req);
    auto parsed = relay::parse_request(relay::encode_request(*req, blob));
    ASSERT_TRUE(parsed);
    const auto r = relay_.try_deposit(parsed->request, std::move(parsed->blob), now_);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  std::vector<Bytes> pull(const relay::Token& token) {
    const auto req = relay::build_pull(&access_, token, now_, kDifficulty);
    if (!req) {
      ADD_FAILURE() << "no pull request";
      return {};
    }
    const auto parsed = relay::parse_request(relay::encode_request(*req, {}));
    if (!parsed) {
      ADD_FAILURE() << "pull request did not parse";
      return {};
    }
    const auto r = relay_.try_pull(parsed->request, now_);
    if (!r.has_value()) {
      ADD_FAILURE() << r.error();
      return {};
    }
    return relay::decode_blobs(relay::encode_blobs(*r));
  }

  [[nodiscard]] std::size_t occupied_tokens() const { return relay_.occupied_tokens(); }

 private:
  // A gated relay at a low difficulty: the admission path is the real one,
  // the proof of work only cheap enough for a test.
  static constexpr std::uint8_t kDifficulty = 8;
  relay::RelayPolicy policy() const {
    relay::RelayPolicy p = relay::RelayPolicy::gated(access_);
    p.pow_difficulty = kDifficulty;
    return p;
  }

  std::uint64_t now_;
  relay::AccessKey access_ = relay::AccessKey::random();
  relay::Relay relay_;
};

constexpr std::uint64_t kNow = 1'765'000'000;
constexpr std::uint64_t kEpoch = kNow / 3600;

struct Person {
  Identity id = Identity::generate();
  Contacts book;
  Secret<32> storage_key = Secret<32>::random();
};

TEST(ContactsFlow, InviteRequestAcceptPinsDirectoryAndRotation) {
  RelayLink relay(kNow);
  Person alice;
  Person bob;

  // Alice makes an invite and hands the card to Bob out of band.
  const invite::InvitePair pair = invite::create_invite_pair(alice.id);
  const auto card = invite::Invite::from_bytes(pair.invite.to_bytes());
  ASSERT_TRUE(card);

  // Bob answers; the request is sealed and deposited at the request token.
  const auto req = invite::request_friend(*card, bob.id);
  ASSERT_TRUE(req);
  const Secret<32> bob_seal = invite::seal_key(card->rendezvous);
  relay.deposit(invite::request_token(card->rendezvous), invite::seal_request(bob_seal, req->request));

  // Alice pulls, accepts and deposits her acceptance.
  const Secret<32> alice_seal = invite::seal_key(pair.secret.rendezvous);
  const auto pulled = relay.pull(invite::request_token(pair.secret.rendezvous));
  ASSERT_EQ(pulled.size(), 1u);
  const auto got_req = invite::open_request(alice_seal, pulled[0]);
  ASSERT_TRUE(got_req);
  const auto acc = invite::accept_friend(pair.secret, alice.id, *got_req);
  ASSERT_TRUE(acc);
  relay.deposit(invite::accept_token(pair.secret.rendezvous), invite::seal_accept(alice_seal, acc->accept));

  // Bob pulls the acceptance and checks it against his transcript.
  const auto acc_blobs = relay.pull(invite::accept_token(card->rendezvous));
  ASSERT_EQ(acc_blobs.size(), 1u);
  const auto got_acc = invite::open_accept(bob_seal, acc_blobs[0]);
  ASSERT_TRUE(got_acc);
  ASSERT_TRUE(invite::verify_accept(req->transcript, req->peer_id, *got_acc));

  // Both pin each other and keep the root.
  EXPECT_EQ(alice.book.verify_or_pin("bob", acc->peer_id), PinCheck::make_new());
  EXPECT_EQ(bob.book.verify_or_pin("alice", req->peer_id), PinCheck::make_new());
  EXPECT_EQ(alice.book.get("bob"), bob.id.public_key());
  EXPECT_EQ(bob.book.get("alice"), alice.id.public_key());
  ASSERT_TRUE(alice.book.establish_root("bob", acc->root));
  ASSERT_TRUE(bob.book.establish_root("alice", req->root));
  EXPECT_FALSE(bob.book.establish_root("alice", Secret<32>::random())) << "a second root must be refused";
  EXPECT_EQ(*alice.book.root("bob"), *bob.book.root("alice"));

  // Same safety emoji on both screens; both confirm.
  EXPECT_EQ(crypto::safety_emoji(acc->session_key), crypto::safety_emoji(req->session_key));
  ASSERT_TRUE(alice.book.mark_verified("bob"));
  ASSERT_TRUE(bob.book.mark_verified("alice"));

  // Address records, each way, under the pair's root.
  const std::vector<directory::Address> alice_addrs = {directory::Address::onion("alicealicealice.onion")};
  const std::vector<directory::Address> bob_addrs = {directory::Address::direct("192.0.2.10:7000")};
  {
    const auto a = directory::publish(*alice.book.root("bob"), alice.id, 1, kNow + 86400, alice_addrs, kEpoch);
    const auto b = directory::publish(*bob.book.root("alice"), bob.id, 1, kNow + 86400, bob_addrs, kEpoch);
    ASSERT_TRUE(a && b);
    relay.deposit(a->token, a->blob);
    relay.deposit(b->token, b->blob);
  }
  {
    const Secret<32> root = *bob.book.root("alice");
    const identity::PublicKey pinned = *bob.book.get("alice");
    const auto blobs = relay.pull(directory::dir_token(root, pinned, kEpoch));
    ASSERT_EQ(blobs.size(), 1u);
    const auto rec = directory::read(root, pinned, blobs[0]);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->addresses, alice_addrs);
    EXPECT_FALSE(rec->is_expired(kNow));
  }
  {
    const Secret<32> root = *alice.book.root("bob");
    const identity::PublicKey pinned = *alice.book.get("bob");
    const auto blobs = relay.pull(directory::dir_token(root, pinned, kEpoch));
    ASSERT_EQ(blobs.size(), 1u);
    const auto rec = directory::read(root, pinned, blobs[0]);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->addresses, bob_addrs);
  }

  // Alice rotates her identity and tells Bob with a sealed migration record.
  const Identity alice_next = Identity::generate();
  {
    const Secret<32> root = *alice.book.root("bob");
    const auto record = rotation::create_migration(alice.id, alice_next);
    relay.deposit(rotation::migration_token(root, alice.id.public_key()),
                  rotation::seal_migration(rotation::migration_seal_key(root, alice.id.public_key()), record));
  }
  {
    // Bob derives location and key from what he holds: the root and the pin.
    const Secret<32> root = *bob.book.root("alice");
    const identity::PublicKey pinned = *bob.book.get("alice");
    const auto blobs = relay.pull(rotation::migration_token(root, pinned));
    ASSERT_EQ(blobs.size(), 1u);
    const auto record = rotation::open_migration(rotation::migration_seal_key(root, pinned), blobs[0]);
    ASSERT_TRUE(record);
    const auto new_pub = rotation::verify_migration(*record, pinned);
    ASSERT_TRUE(new_pub);
    EXPECT_EQ(*new_pub, alice_next.public_key());
    ASSERT_TRUE(bob.book.rotate_identity("alice", *new_pub));
  }
  EXPECT_EQ(bob.book.verify_or_pin("alice", alice_next.public_key()), PinCheck::make_known());
  EXPECT_TRUE(bob.book.is_verified("alice"));
  EXPECT_EQ(*bob.book.root("alice"), *alice.book.root("bob"));

  // Alice's records are now signed by her new key and still read under the
  // same root; one signed by the retired key no longer is accepted.
  {
    const Secret<32> root = *alice.book.root("bob");
    const auto fresh = directory::publish(root, alice_next, 2, kNow + 86400, alice_addrs, kEpoch + 1);
    const auto stale = directory::publish(root, alice.id, 3, kNow + 86400, alice_addrs, kEpoch + 1);
    ASSERT_TRUE(fresh && stale);
    relay.deposit(fresh->token, fresh->blob);
    relay.deposit(stale->token, stale->blob);
    const identity::PublicKey pinned = *bob.book.get("alice");
    const auto blobs = relay.pull(directory::dir_token(root, pinned, kEpoch + 1));
    ASSERT_EQ(blobs.size(), 1u) << "the token follows the publisher's key";
    const auto rec = directory::read(root, pinned, blobs[0]);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->seq, 2u);
    // The retired key's record waits under the retired key's token, where
    // Bob no longer looks; read with the pin it is refused.
    const auto left = relay.pull(stale->token);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(directory::read(root, pinned, left[0]));
  }

  // Bob's store survives a save and load with everything in place.
  EXPECT_EQ(relay.occupied_tokens(), 0u) << "every deposit was collected";

  const auto reloaded = Contacts::from_encrypted(bob.storage_key, bob.book.to_encrypted(bob.storage_key));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->get("alice"), alice_next.public_key());
  EXPECT_TRUE(reloaded->is_verified("alice"));
  EXPECT_EQ(*reloaded->root("alice"), *bob.book.root("alice"));
}

// What a contact must refuse on the way: a request sealed for another
// invite, a migration from a key that is not pinned, and a migration record
// opened under another pair's root.
TEST(ContactsFlow, StrangersAndForgeriesAreRefused) {
  Person alice;
  Person bob;
  const Identity mallory = Identity::generate();

  const invite::InvitePair pair = invite::create_invite_pair(alice.id);
  const invite::InvitePair other = invite::create_invite_pair(alice.id);
  const auto req = invite::request_friend(pair.invite, bob.id);
  ASSERT_TRUE(req);
  const Bytes sealed = invite::seal_request(invite::seal_key(pair.invite.rendezvous), req->request);
  EXPECT_FALSE(invite::open_request(invite::seal_key(other.secret.rendezvous), sealed));

  const auto acc = invite::accept_friend(pair.secret, alice.id, req->request);
  ASSERT_TRUE(acc);
  ASSERT_TRUE(bob.book.verify_or_pin("alice", req->peer_id));
  ASSERT_TRUE(bob.book.establish_root("alice", req->root));
  ASSERT_TRUE(bob.book.mark_verified("alice"));
  const Secret<32> root = *bob.book.root("alice");
  const identity::PublicKey pinned = *bob.book.get("alice");

  // Mallory hands over from her own key to herself: valid signatures, but not
  // from the pinned key.
  const auto forged = rotation::create_migration(mallory, Identity::generate());
  EXPECT_FALSE(rotation::verify_migration(forged, pinned));
  // Mallory claims to take over Alice's key: the old signature is missing.
  rotation::MigrationRecord takeover = rotation::create_migration(mallory, mallory);
  takeover.old_pub = pinned;
  EXPECT_FALSE(rotation::verify_migration(takeover, pinned));
  // A genuine record sealed under another root does not open for Bob.
  const Secret<32> wrong_root = Secret<32>::random();
  const auto genuine = rotation::create_migration(alice.id, Identity::generate());
  EXPECT_FALSE(rotation::open_migration(rotation::migration_seal_key(root, pinned),
                                        rotation::seal_migration(rotation::migration_seal_key(wrong_root, pinned),
                                                                 genuine)));
  // A changed key presented under the name is reported, never adopted.
  EXPECT_EQ(bob.book.verify_or_pin("alice", mallory.public_key()), PinCheck::make_changed(pinned, true));
  EXPECT_EQ(bob.book.get("alice"), pinned);
  EXPECT_TRUE(bob.book.is_verified("alice"));
}

}  // namespace
}  // namespace quenlix
