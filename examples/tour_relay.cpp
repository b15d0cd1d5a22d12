// tour_relay.cpp: a store-and-forward relay between two people who are never
// online at the same time.
#include <chrono>
#include <ctime>

#include "quenlix/cover.hpp"
#include "quenlix/mailbox.hpp"
#include "quenlix/relay.hpp"
#include "tour.hpp"

namespace {

using namespace quenlix;

bool relay_step() {
  // The operator runs a gated relay: only clients holding its access key may
  // use it, and each request must carry a proof of work.
  const relay::AccessKey access_key = relay::AccessKey::random();
  relay::RelayPolicy policy = relay::RelayPolicy::gated(access_key);
  policy.pow_difficulty = 16;  // modest, so the tour runs quickly; the default is 20
  relay::Relay server(std::move(policy));
  tour::say("A gated relay starts: proof of work %u bits, freshness %llu s, room for %zu blobs.",
            unsigned{server.pow_difficulty()}, static_cast<unsigned long long>(server.policy().freshness_secs),
            server.stats().max_total_blobs);

  // Alice and Bob share a queue secret; this hour's mailbox token comes from it.
  const auto queue_secret = mailbox::queue_secret_from_passphrase("tour: blue kettle at noon");
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  const relay::Token token = mailbox::token(queue_secret, now / 3600);
  tour::say("This hour's mailbox token starts %s...", to_hex(ByteView(token).first(8)).c_str());

  // Alice deposits a 280-byte envelope (here: bytes that look like one).
  const Bytes envelope = cover::cover_blob(Secret<32>::random(), 280);
  const auto started = std::chrono::steady_clock::now();
  const auto deposit = relay::build_deposit(&access_key, token, now, envelope, server.pow_difficulty());
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
  if (!deposit) return false;
  const Bytes wire = relay::encode_request(*deposit, envelope);
  tour::say("Alice solves the proof of work in %.1f ms (nonce %llu) and sends %zu bytes.", took.count(),
            static_cast<unsigned long long>(deposit->pow_nonce), wire.size());

  auto parsed = relay::parse_request(wire);
  if (!parsed) return false;
  const auto stored = server.try_deposit(parsed->request, parsed->blob, now);
  if (!stored) return false;
  tour::say("The relay admits it: %zu blob under %zu token.", server.stats().total_blobs,
            server.occupied_tokens());

  // Someone records Alice's request and sends it again.
  const auto replayed = server.try_deposit(parsed->request, parsed->blob, now + 5);
  if (replayed) return false;
  tour::say("The same request sent again is refused: %s.", std::string(relay::to_string(replayed.error())).c_str());

  // Bob comes online, peeks, then pulls.
  const auto peek = relay::build_peek(&access_key, token, now + 60, server.pow_difficulty());
  if (!peek) return false;
  const auto peeked = server.try_peek(*peek, now + 60);
  if (!peeked || peeked->size() != 1) return false;
  tour::say("Bob peeks: %zu blob waiting, still stored.", peeked->size());

  const auto pull = relay::build_pull(&access_key, token, now + 61, server.pow_difficulty());
  if (!pull) return false;
  const auto pulled = server.try_pull(*pull, now + 61);
  if (!pulled) return false;
  const auto received = relay::decode_blobs(relay::encode_blobs(*pulled));
  if (received.size() != 1 || received[0] != envelope) return false;
  tour::say("Bob pulls: %zu blob of %zu bytes, identical to what Alice sent; the relay now holds %zu.",
            received.size(), received[0].size(), server.stats().total_blobs);

  // A stranger without the access key gets nowhere.
  const auto stranger = relay::build_pull(nullptr, token, now + 62, server.pow_difficulty());
  if (!stranger) return false;
  const auto refused = server.try_pull(*stranger, now + 62);
  if (refused) return false;
  tour::say("A client without the access key is refused: %s.", std::string(relay::to_string(refused.error())).c_str());
  return true;
}

}  // namespace

QUENLIX_TOUR_STEP(50, "Relay", relay_step);
