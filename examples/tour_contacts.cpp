// tour_contacts.cpp: a new contact. Alice hands Bob an invite card; Bob's
// friend request and Alice's acceptance travel through a relay while the two
// are never online together. Both pin each other's identity key, compare the
// safety emoji, tell each other where they can be reached, and later Alice
// replaces her identity key and Bob follows her to the new one.
#include <string>
#include <vector>

#include "quenlix/lib.hpp"
#include "tour.hpp"

using namespace quenlix;

namespace {

constexpr std::uint64_t kNow = 1'765'000'000;  // the application's clock, in Unix seconds
constexpr std::uint64_t kEpoch = kNow / 3600;
// The tour's relay asks for a light proof of work so that the step runs in a
// blink; a public relay asks for far more (the default is 20 bits).
constexpr std::uint8_t kDifficulty = 10;

// RelayLink carries one party's requests to the relay and the answers back,
// the way two applications and a relay application would over the network:
// each request is built with its proof of work, encoded, parsed by the relay
// side and admitted by the relay; pulled blobs come back as an encoded list.
class RelayLink {
 public:
  explicit RelayLink(relay::Relay& relay) : relay_(relay) {}

  bool deposit(const relay::Token& token, const Bytes& blob) {
    const auto req = relay::build_deposit(nullptr, token, kNow, blob, kDifficulty);
    if (!req) return false;
    auto parsed = relay::parse_request(relay::encode_request(*req, blob));
    return parsed && relay_.try_deposit(parsed->request, std::move(parsed->blob), kNow).has_value();
  }

  std::vector<Bytes> pull(const relay::Token& token) {
    const auto req = relay::build_pull(nullptr, token, kNow, kDifficulty);
    if (!req) return {};
    const auto parsed = relay::parse_request(relay::encode_request(*req, {}));
    if (!parsed) return {};
    const auto blobs = relay_.try_pull(parsed->request, kNow);
    if (!blobs) return {};
    return relay::decode_blobs(relay::encode_blobs(*blobs));
  }

 private:
  relay::Relay& relay_;
};

std::string short_hex(ByteView v) { return to_hex(v.first(8)) + "…"; }

}  // namespace

QUENLIX_TOUR_STEP(70, "New contact", [] {
  relay::RelayPolicy policy = relay::RelayPolicy::open();
  policy.pow_difficulty = kDifficulty;
  relay::Relay server(std::move(policy));
  RelayLink relay(server);
  const auto alice = identity::Identity::generate();
  const auto bob = identity::Identity::generate();
  contacts::Contacts alice_book;
  contacts::Contacts bob_book;

  // 1. Alice makes an invite card and shows it to Bob (a QR code, a link).
  const auto pair = invite::create_invite_pair(alice);
  const SecretBytes card_bytes = pair.invite.to_bytes();
  tour::say("Alice (%s) makes an invite card of %zu bytes and shows it to Bob.",
            short_hex(alice.public_key()).c_str(), card_bytes.size());
  const auto card = invite::Invite::from_bytes(card_bytes);
  if (!card) return false;

  // 2. Bob answers while Alice is offline: the request goes to the relay,
  //    sealed, under a token only holders of the card can compute.
  const auto req = invite::request_friend(*card, bob);
  if (!req) return false;
  const Secret<32> bob_seal = invite::seal_key(card->rendezvous);
  if (!relay.deposit(invite::request_token(card->rendezvous), invite::seal_request(bob_seal, req->request))) {
    return false;
  }
  tour::say("Bob (%s) deposits a sealed friend request (%zu bytes) at the relay under token %s,",
            short_hex(bob.public_key()).c_str(), invite::SEALED_REQUEST_LEN,
            short_hex(invite::request_token(card->rendezvous)).c_str());
  tour::say("with a %u-bit proof of work; the relay sees an opaque blob under an opaque token.",
            static_cast<unsigned>(kDifficulty));

  // 3. Alice comes online, pulls the request, accepts it and deposits her answer.
  const Secret<32> alice_seal = invite::seal_key(pair.secret.rendezvous);
  const auto requests = relay.pull(invite::request_token(pair.secret.rendezvous));
  if (requests.size() != 1) return false;
  const auto got_req = invite::open_request(alice_seal, requests[0]);
  if (!got_req) return false;
  const auto acc = invite::accept_friend(pair.secret, alice, *got_req);
  if (!acc) return false;
  if (!relay.deposit(invite::accept_token(pair.secret.rendezvous), invite::seal_accept(alice_seal, acc->accept))) {
    return false;
  }
  tour::say("Alice checks Bob's signature over the whole exchange and deposits her acceptance.");

  // 4. Bob pulls the acceptance and checks Alice's signature.
  const auto answers = relay.pull(invite::accept_token(card->rendezvous));
  if (answers.size() != 1) return false;
  const auto got_acc = invite::open_accept(bob_seal, answers[0]);
  if (!got_acc || !invite::verify_accept(req->transcript, req->peer_id, *got_acc)) return false;
  tour::say("Bob checks Alice's acceptance: both now hold the same session key and pairwise root.");

  // 5. Trust on first use: each pins the other's identity key and keeps the root.
  const auto a_pin = alice_book.verify_or_pin("Bob", acc->peer_id);
  const auto b_pin = bob_book.verify_or_pin("Alice", req->peer_id);
  if (!a_pin || !b_pin) return false;
  if (!alice_book.establish_root("Bob", acc->root) || !bob_book.establish_root("Alice", req->root)) return false;
  tour::say("Alice pins Bob (%s), Bob pins Alice (%s).", contacts::to_string(*a_pin).c_str(),
            contacts::to_string(*b_pin).c_str());

  // 6. They compare the safety emoji, in person or on a call.
  const std::string alice_sees = crypto::safety_emoji(acc->session_key);
  const std::string bob_sees = crypto::safety_emoji(req->session_key);
  tour::say("Alice's screen: %s", alice_sees.c_str());
  tour::say("Bob's screen:   %s", bob_sees.c_str());
  if (alice_sees != bob_sees) return false;
  if (!alice_book.mark_verified("Bob") || !bob_book.mark_verified("Alice")) return false;
  tour::say("They match, so both mark the other as verified.");

  // 7. Each tells the other where it can be reached, in a record only the other can find and read.
  const std::vector<directory::Address> alice_addrs = {
      directory::Address::onion("alice2vvzbxkq7jdlhxwcrpnmyfqzg3sbt5k4e6uoidm7vl2hpwqyad.onion")};
  const std::vector<directory::Address> bob_addrs = {directory::Address::direct("198.51.100.23:7443")};
  const auto a_pub = directory::publish(*alice_book.root("Bob"), alice, 1, kNow + 7 * 86400, alice_addrs, kEpoch);
  const auto b_pub = directory::publish(*bob_book.root("Alice"), bob, 1, kNow + 7 * 86400, bob_addrs, kEpoch);
  if (!a_pub || !b_pub) return false;
  if (!relay.deposit(a_pub->token, a_pub->blob) || !relay.deposit(b_pub->token, b_pub->blob)) return false;
  const auto for_bob = relay.pull(directory::dir_token(*bob_book.root("Alice"), *bob_book.get("Alice"), kEpoch));
  const auto for_alice = relay.pull(directory::dir_token(*alice_book.root("Bob"), *alice_book.get("Bob"), kEpoch));
  if (for_bob.size() != 1 || for_alice.size() != 1) return false;
  const auto alice_rec = directory::read(*bob_book.root("Alice"), *bob_book.get("Alice"), for_bob[0]);
  const auto bob_rec = directory::read(*alice_book.root("Bob"), *alice_book.get("Bob"), for_alice[0]);
  if (!alice_rec || !bob_rec) return false;
  tour::say("Bob reads Alice's signed address record: %s", directory::to_string(alice_rec->addresses[0]).c_str());
  tour::say("Alice reads Bob's signed address record: %s", directory::to_string(bob_rec->addresses[0]).c_str());

  // 8. Months later Alice replaces her identity key; her old key vouches for the new one.
  const auto alice_next = identity::Identity::generate();
  const auto migration = rotation::create_migration(alice, alice_next);
  {
    const Secret<32> root = *alice_book.root("Bob");
    if (!relay.deposit(rotation::migration_token(root, alice.public_key()),
                       rotation::seal_migration(rotation::migration_seal_key(root, alice.public_key()), migration))) {
      return false;
    }
  }
  tour::say("Alice moves to a new identity key (%s) and deposits a migration record signed by both keys.",
            short_hex(alice_next.public_key()).c_str());

  const Secret<32> root = *bob_book.root("Alice");
  const identity::PublicKey pinned = *bob_book.get("Alice");
  const auto migrations = relay.pull(rotation::migration_token(root, pinned));
  if (migrations.size() != 1) return false;
  const auto record = rotation::open_migration(rotation::migration_seal_key(root, pinned), migrations[0]);
  if (!record) return false;
  const auto new_pub = rotation::verify_migration(*record, pinned);
  if (!new_pub || !bob_book.rotate_identity("Alice", *new_pub)) return false;
  tour::say("Bob checks it against the key he pinned and follows Alice to %s; still verified: %s.",
            short_hex(*bob_book.get("Alice")).c_str(), bob_book.is_verified("Alice") ? "yes" : "no");

  // A stranger's key under Alice's name is reported, never adopted.
  const auto stranger = identity::Identity::generate();
  const auto check = bob_book.verify_or_pin("Alice", stranger.public_key());
  if (!check || check->kind != contacts::PinCheck::Kind::Changed) return false;
  tour::say("Someone else presenting a key as Alice gets: %s", contacts::to_string(check->kind).c_str());
  return *bob_book.get("Alice") == alice_next.public_key() && bob_book.is_verified("Alice");
});
