// relay.cpp: request construction and codecs, and the relay store.
#include "quenlix/relay.hpp"

#include <algorithm>
#include <limits>

#include "quenlix/crypto.hpp"
#include "quenlix/pow.hpp"
#include "relay_internal.hpp"
#include "sha256_internal.hpp"

namespace quenlix::relay {

namespace {

// The fields every derived value binds, in wire order: op || token ||
// timestamp || salt, then (for the tag and the identifier) the nonce, then
// the blob hash. The blob is hashed once per request and these helpers take
// the hash, so a relay hashes a 64 KiB deposit once, not three times.
constexpr std::size_t BOUND_LEN = 1 + 32 + 8 + 8 + 8 + 32;  // with the nonce
static_assert(BOUND_LEN == 89);

// The proof-of-work challenge binds op, token, timestamp, salt and blob hash, but not the nonce,
// because the nonce is the answer being searched for.
Challenge challenge_of(std::uint8_t op, const Token& token, std::uint64_t timestamp, std::uint64_t salt,
                       const Bytes32& bhash) noexcept {
  Challenge c;
  c[0] = op;
  std::memcpy(c.data() + 1, token.data(), 32);
  store_u64_be(c.data() + 33, timestamp);
  store_u64_be(c.data() + 41, salt);
  std::memcpy(c.data() + 49, bhash.data(), 32);
  return c;
}

// bound_fields writes op || token || timestamp || salt || pow_nonce || hash.
void bound_fields(std::uint8_t out[BOUND_LEN], std::uint8_t op, const Token& token, std::uint64_t timestamp,
                  std::uint64_t salt, std::uint64_t pow_nonce, const Bytes32& bhash) noexcept {
  // These offsets match challenge_of, except that the nonce is inserted at 49, which moves the
  // hash to 57; 57 + 32 = 89 = BOUND_LEN.
  out[0] = op;
  std::memcpy(out + 1, token.data(), 32);
  store_u64_be(out + 33, timestamp);
  store_u64_be(out + 41, salt);
  store_u64_be(out + 49, pow_nonce);
  std::memcpy(out + 57, bhash.data(), 32);
}

Bytes32 tag_of(const AccessKey& key, std::uint8_t op, const Token& token, std::uint64_t timestamp,
               std::uint64_t salt, std::uint64_t pow_nonce, const Bytes32& bhash) noexcept {
  std::uint8_t fields[BOUND_LEN];
  bound_fields(fields, op, token, timestamp, salt, pow_nonce, bhash);
  // The MAC is taken over the label followed by the bound fields. tag_from_midstates must
  // reproduce exactly this message.
  const Secret<32> mac = crypto::hmac_sha256(key.view(), {as_bytes(CAPABILITY_LABEL), ByteView(fields)});
  return mac.array();
}

// FIPS 180-4 section 5.3.3: the state every SHA-256 computation starts from.
constexpr std::uint32_t SHA256_IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr std::size_t BLOCK = quenlix::detail::Sha256::BLOCK_LEN;

// hmac_midstates is the key schedule of HMAC-SHA-256 (RFC 2104) for a 32-byte
// key: the SHA-256 states after the inner (key ^ 0x36..) and the outer
// (key ^ 0x5c..) block, inner first. They are worth as much as the key itself.
Secret<64> hmac_midstates(const AccessKey& key) noexcept {
  Secret<64> out;
  std::uint8_t pad[BLOCK];
  std::uint32_t state[8];
  for (int half = 0; half < 2; ++half) {
    const std::uint8_t fill = half == 0 ? 0x36 : 0x5c;
    std::memset(pad, fill, sizeof pad);
    for (std::size_t i = 0; i < key.size(); ++i) pad[i] = static_cast<std::uint8_t>(key.data()[i] ^ fill);
    std::memcpy(state, SHA256_IV, sizeof state);
    quenlix::detail::sha256_compress(state, pad, 1);
    std::memcpy(out.data() + half * 32, state, sizeof state);
  }
  // The padded key blocks and the state are wiped because either one reveals the key schedule.
  secure_wipe(pad, sizeof pad);
  secure_wipe(state, sizeof state);
  return out;
}

// tag_from_midstates is tag_of resumed from the key's HMAC midstates: the
// message (label and bound fields, 116 bytes) always fills two inner blocks
// and the inner digest one outer block, so a gated relay spends three
// compressions per request instead of five.
Bytes32 tag_from_midstates(const Secret<64>& mid, std::uint8_t op, const Token& token, std::uint64_t timestamp,
                           std::uint64_t salt, std::uint64_t pow_nonce, const Bytes32& bhash) noexcept {
  constexpr std::size_t MSG_LEN = CAPABILITY_LABEL.size() + BOUND_LEN;
  static_assert(MSG_LEN + 1 + 8 <= 2 * BLOCK && MSG_LEN + 1 + 8 > BLOCK);
  std::uint8_t inner[2 * BLOCK] = {};
  std::memcpy(inner, CAPABILITY_LABEL.data(), CAPABILITY_LABEL.size());
  bound_fields(inner + CAPABILITY_LABEL.size(), op, token, timestamp, salt, pow_nonce, bhash);
  // Standard SHA-256 padding. The bit length counts the key block already absorbed into the
  // midstate. For a 116-byte message, the length is (64 + 116) * 8 = 1440 bits, and 116 + 1 + 8 =
  // 125 fits in two 64-byte blocks.
  inner[MSG_LEN] = 0x80;
  store_u64_be(inner + sizeof inner - 8, (BLOCK + MSG_LEN) * 8);
  std::uint32_t h[8];
  std::memcpy(h, mid.data(), sizeof h);
  quenlix::detail::sha256_compress(h, inner, 2);

  std::uint8_t outer[BLOCK] = {};
  for (int i = 0; i < 8; ++i) store_u32_be(outer + 4 * i, h[i]);
  // The outer message is the 32-byte inner digest. Its length is (64 + 32) * 8 = 768 bits,
  // counting the outer key block held in the second midstate.
  outer[32] = 0x80;
  store_u64_be(outer + BLOCK - 8, (BLOCK + 32) * 8);
  std::memcpy(h, mid.data() + 32, sizeof h);
  quenlix::detail::sha256_compress(h, outer, 1);
  Bytes32 tag;
  for (int i = 0; i < 8; ++i) store_u32_be(tag.data() + 4 * i, h[i]);
  secure_wipe(outer, sizeof outer);  // the inner digest
  return tag;
}

Bytes32 id_of(std::uint8_t op, const Token& token, std::uint64_t timestamp, std::uint64_t salt,
              std::uint64_t pow_nonce, const Bytes32& bhash) noexcept {
  // The identifier hashes a different label over the same bound fields, so it never equals the
  // capability tag even though the fields match.
  std::uint8_t in[REQUEST_ID_LABEL.size() + BOUND_LEN];
  std::memcpy(in, REQUEST_ID_LABEL.data(), REQUEST_ID_LABEL.size());
  bound_fields(in + REQUEST_ID_LABEL.size(), op, token, timestamp, salt, pow_nonce, bhash);
  return quenlix::detail::sha256(in);
}

const Bytes32& empty_blob_hash() noexcept {
  // Computed once on first use and reused by every empty-blob request, such as pulls and peeks.
  static const Bytes32 h = quenlix::detail::sha256({});
  return h;
}

// Both branches are SHA-256 of the blob; the empty case just skips rehashing.
Bytes32 hash_of(ByteView blob) noexcept { return blob.empty() ? empty_blob_hash() : blob_hash(blob); }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  // Clamps at the maximum instead of wrapping, so a huge freshness window cannot wrap the prune
  // bounds around.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Absolute difference, so a timestamp ahead of now is judged just like one behind it.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : b - a; }

}  // namespace

// --- client side ---------------------------------------------------------------

Bytes32 blob_hash(ByteView blob) noexcept { return quenlix::detail::sha256(blob); }

Challenge pow_challenge(std::uint8_t op, const Token& token, std::uint64_t timestamp, std::uint64_t salt,
                        ByteView blob) noexcept {
  // Relays call challenge_of with the same hash through hash_of, so client and relay derive
  // identical challenges for a given blob.
  return challenge_of(op, token, timestamp, salt, hash_of(blob));
}

Bytes32 capability_tag(const AccessKey& access_key, std::uint8_t op, const Token& token,
                       std::uint64_t timestamp, std::uint64_t salt, std::uint64_t pow_nonce,
                       ByteView blob) noexcept {
  return tag_of(access_key, op, token, timestamp, salt, pow_nonce, hash_of(blob));
}

Bytes32 request_id(std::uint8_t op, const Token& token, std::uint64_t timestamp, std::uint64_t salt,
                   std::uint64_t pow_nonce, ByteView blob) noexcept {
  return id_of(op, token, timestamp, salt, pow_nonce, hash_of(blob));
}

namespace detail {

// The random source is a parameter so that tests can supply it. build passes try_random_bytes.
std::optional<Request> build_with(RandomSource random, std::uint8_t op, const AccessKey* access_key,
                                  const Token& token, std::uint64_t timestamp, ByteView blob,
                                  std::uint8_t difficulty) noexcept {
  ByteArray<8> salt_bytes{};
  if (!random(salt_bytes)) return std::nullopt;
  // Eight random bytes read big-endian give the salt. This makes repeated requests with the same
  // token and timestamp produce different identifiers.
  const std::uint64_t salt = load_u64_be(salt_bytes.data());
  const Bytes32 bhash = hash_of(blob);
  const Challenge challenge = challenge_of(op, token, timestamp, salt, bhash);
  // pow::solve may return no nonce, and then no request is built.
  const std::optional<std::uint64_t> nonce = pow::solve(challenge, difficulty);
  if (!nonce) return std::nullopt;
  Request req;
  req.token = token;
  req.timestamp = timestamp;
  req.salt = salt;
  req.pow_nonce = *nonce;
  // With no access key, the capability stays at its default value, which a gated relay will refuse
  // as BadCapability.
  if (access_key != nullptr) req.capability = tag_of(*access_key, op, token, timestamp, salt, *nonce, bhash);
  return req;
}

}  // namespace detail

std::optional<Request> build(std::uint8_t op, const AccessKey* access_key, const Token& token,
                             std::uint64_t timestamp, ByteView blob, std::uint8_t difficulty) noexcept {
  return detail::build_with(&try_random_bytes, op, access_key, token, timestamp, blob, difficulty);
}

std::optional<Request> build_deposit(const AccessKey* access_key, const Token& token, std::uint64_t timestamp,
                                     ByteView blob, std::uint8_t difficulty) noexcept {
  return build(OP_DEPOSIT, access_key, token, timestamp, blob, difficulty);
}

std::optional<Request> build_pull(const AccessKey* access_key, const Token& token, std::uint64_t timestamp,
                                  std::uint8_t difficulty) noexcept {
  return build(OP_PULL, access_key, token, timestamp, {}, difficulty);
}

std::optional<Request> build_peek(const AccessKey* access_key, const Token& token, std::uint64_t timestamp,
                                  std::uint8_t difficulty) noexcept {
  return build(OP_PEEK, access_key, token, timestamp, {}, difficulty);
}

// --- codecs --------------------------------------------------------------------

Bytes encode_request(const Request& req, ByteView blob) {
  Writer w(HEADER_LEN + blob.size());
  // The header is token (32), then timestamp, salt and nonce (8 each), then capability (32), for
  // 88 bytes; the blob follows.
  w.bytes(req.token).u64(req.timestamp).u64(req.salt).u64(req.pow_nonce).bytes(req.capability).bytes(blob);
  return std::move(w).take();
}

std::optional<ParsedRequest> parse_request(ByteView payload) {
  // The op is not on the wire here; the caller supplies it when validating, so it is bound through
  // the hashes.
  if (payload.size() < HEADER_LEN) return std::nullopt;
  const std::uint8_t* p = payload.data();
  ParsedRequest out;
  std::memcpy(out.request.token.data(), p, 32);
  out.request.timestamp = load_u64_be(p + 32);
  out.request.salt = load_u64_be(p + 40);
  out.request.pow_nonce = load_u64_be(p + 48);
  std::memcpy(out.request.capability.data(), p + 56, 32);
  out.blob.assign(payload.begin() + HEADER_LEN, payload.end());
  return out;
}

Bytes encode_blobs(std::span<const Bytes> blobs) {
  std::size_t n = 4;
  for (const Bytes& b : blobs) n += 4 + b.size();
  Writer w(n);
  // A 4-byte count comes first, then each blob as a 4-byte length and its bytes. The sizes are
  // narrowed to 32 bits by the casts.
  w.u32(static_cast<std::uint32_t>(blobs.size()));
  for (const Bytes& b : blobs) w.u32(static_cast<std::uint32_t>(b.size())).bytes(b);
  return std::move(w).take();
}

std::vector<Bytes> decode_blobs(ByteView b) {
  std::vector<Bytes> out;
  Reader r(b);
  const std::optional<std::uint32_t> count = r.read_u32();
  if (!count) return out;
  // The count is the sender's claim: it bounds the loop, never a reservation.
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::optional<std::uint32_t> len = r.read_u32();
    // A truncated length or body ends decoding. The blobs read so far are returned, and trailing
    // bytes are ignored.
    if (!len) break;
    const std::optional<ByteView> bytes = r.read_bytes(*len);
    if (!bytes) break;
    out.emplace_back(bytes->begin(), bytes->end());
  }
  return out;
}

// --- policy and reasons --------------------------------------------------------

RelayPolicy RelayPolicy::open() { return RelayPolicy{}; }

RelayPolicy RelayPolicy::gated(const AccessKey& access_key) {
  RelayPolicy p;
  p.access = Gated{access_key.clone()};
  return p;
}

RelayPolicy RelayPolicy::clone() const {
  RelayPolicy p;
  p.pow_difficulty = pow_difficulty;
  // Only a Gated access carries a key to deep-copy. Otherwise p keeps the default access, the same
  // as open().
  if (const Gated* g = std::get_if<Gated>(&access)) p.access = Gated{g->access_key.clone()};
  p.freshness_secs = freshness_secs;
  p.ttl_secs = ttl_secs;
  p.max_blob_bytes = max_blob_bytes;
  p.max_per_token = max_per_token;
  p.max_total_blobs = max_total_blobs;
  return p;
}

std::string_view to_string(RelayReject r) noexcept {
  switch (r) {
    case RelayReject::Stale: return "Stale";
    case RelayReject::BadCapability: return "BadCapability";
    case RelayReject::BadPow: return "BadPow";
    case RelayReject::Replay: return "Replay";
    case RelayReject::TooLarge: return "TooLarge";
    case RelayReject::TokenFull: return "TokenFull";
    case RelayReject::RelayFull: return "RelayFull";
  }
  // Reached only for a value outside the listed enumerators.
  return "RelayReject(?)";
}

std::ostream& operator<<(std::ostream& os, RelayReject r) { return os << to_string(r); }

// --- the store -----------------------------------------------------------------

Relay::Relay(RelayPolicy policy) : policy_(std::move(policy)) {
  // Midstates are derived once per relay, so each validate resumes from them instead of rehashing
  // the key.
  if (const Gated* g = std::get_if<Gated>(&policy_.access)) capability_midstates_ = hmac_midstates(g->access_key);
}

bool Relay::live(const Entry& e, std::uint64_t now) const noexcept {
  // A deposit time in the future counts as age 0. The TTL is inclusive, so an entry aged exactly
  // ttl_secs is still live.
  const std::uint64_t age = now > e.deposited_at ? now - e.deposited_at : 0;
  return age <= policy_.ttl_secs;
}

Result<void, RelayReject> Relay::validate(std::uint8_t op, const Request& req, ByteView blob,
                                          std::uint64_t now) {
  // The checks run in a fixed order: freshness, capability, proof of work, then replay. A request
  // that fails an earlier check never reaches the seen set.
  if (distance(now, req.timestamp) > policy_.freshness_secs) return unexpected(RelayReject::Stale);
  const Bytes32 bhash = hash_of(blob);
  if (std::holds_alternative<Gated>(policy_.access)) {
    const Bytes32 expected =
        tag_from_midstates(capability_midstates_, op, req.token, req.timestamp, req.salt, req.pow_nonce, bhash);
    // ct::equal compares the expected and supplied tags, which are both 32 bytes.
    if (!ct::equal(expected, req.capability)) return unexpected(RelayReject::BadCapability);
  }
  const Challenge challenge = challenge_of(op, req.token, req.timestamp, req.salt, bhash);
  if (!pow::verify(challenge, policy_.pow_difficulty, req.pow_nonce)) return unexpected(RelayReject::BadPow);
  const Bytes32 id = id_of(op, req.token, req.timestamp, req.salt, req.pow_nonce, bhash);
  // Pruning runs before the lookup, so an identifier just outside the window is dropped and not
  // reported as a replay.
  prune_seen(now);
  // One lookup both checks and records the identifier.
  const auto [pos, fresh] = seen_.try_emplace(id, req.timestamp);
  // The identifier is recorded here, before any deposit limit is checked. A request later refused
  // as TokenFull or RelayFull is still a Replay if sent again.
  if (!fresh) return unexpected(RelayReject::Replay);
  try {
    seen_by_time_[req.timestamp].push_back(id);
  } catch (...) {
    seen_.erase(pos);  // an identifier without an index entry would never be pruned
    throw;
  }
  return {};
}

void Relay::prune_seen(std::uint64_t now) {
  // Keep identifiers whose timestamp lies within freshness + 1 of now, on
  // either side: as long as a request with that timestamp could still pass
  // the freshness check, its identifier must still be refused.
  const std::uint64_t margin = sat_add(policy_.freshness_secs, 1);
  // Example: freshness 60 and now 1000 give margin 61, so timestamps 939 through 1061 are kept.
  const std::uint64_t low = now > margin ? now - margin : 0;
  const std::uint64_t high = sat_add(now, margin);
  auto drop = [this](auto it) {
    for (const Bytes32& id : it->second) seen_.erase(id);
    return seen_by_time_.erase(it);
  };
  // The map is ordered by timestamp, so entries below low sit at the front and entries above high
  // at the back.
  for (auto it = seen_by_time_.begin(); it != seen_by_time_.end() && it->first < low;) it = drop(it);
  while (!seen_by_time_.empty()) {
    auto last = std::prev(seen_by_time_.end());
    if (last->first <= high) break;
    drop(last);
  }
}

Result<void, RelayReject> Relay::try_deposit(const Request& req, Bytes blob, std::uint64_t now) {
  // The size limit is checked before validate, so an oversized blob is never hashed and never
  // marks its identifier as seen.
  if (blob.size() > policy_.max_blob_bytes) return unexpected(RelayReject::TooLarge);
  if (auto v = validate(OP_DEPOSIT, req, blob, now); !v) return v;
  // One hash of the token: the list is created up front and removed again if
  // the deposit is refused, so a token is present only while it holds entries.
  auto [it, created] = store_.try_emplace(req.token);
  std::optional<RelayReject> refusal;
  // The TokenFull check runs before RelayFull, so a full token reports TokenFull even when the
  // relay is full too.
  if (it->second.size() >= policy_.max_per_token) {
    refusal = RelayReject::TokenFull;
  } else if (total_blobs_ >= policy_.max_total_blobs) {
    refusal = RelayReject::RelayFull;
  }
  if (refusal) {
    if (created) store_.erase(it);
    return unexpected(*refusal);
  }
  it->second.push_back(Entry{std::move(blob), now});
  ++total_blobs_;
  return {};
}

Result<std::vector<Bytes>, RelayReject> Relay::try_pull(const Request& req, std::uint64_t now) {
  if (auto v = validate(OP_PULL, req, {}, now); !v) return unexpected(v.error());
  std::vector<Bytes> out;
  // Extract removes the token's whole list, expired entries included, and the count drops by the
  // full list size.
  auto node = store_.extract(req.token);
  if (node.empty()) return out;
  EntryList& list = node.mapped();
  // The min keeps the counter from wrapping if it is ever below the list size.
  total_blobs_ -= std::min(total_blobs_, list.size());
  out.reserve(list.size());
  list.for_each([&](Entry& e) {
    // Only live entries are returned. Expired ones are discarded with the extracted node.
    if (live(e, now)) out.push_back(std::move(e.blob));
  });
  return out;
}

Result<std::vector<Bytes>, RelayReject> Relay::try_peek(const Request& req, std::uint64_t now) {
  if (auto v = validate(OP_PEEK, req, {}, now); !v) return unexpected(v.error());
  std::vector<Bytes> out;
  auto it = store_.find(req.token);
  if (it == store_.end()) return out;
  // Peek copies live blobs and leaves the store, including expired entries, unchanged.
  it->second.for_each([&](const Entry& e) {
    if (live(e, now)) out.push_back(e.blob);
  });
  return out;
}

void Relay::sweep(std::uint64_t now) {
  std::size_t total = 0;
  for (auto it = store_.begin(); it != store_.end();) {
    // Expired entries are dropped, and tokens left empty are removed. This keeps the rule that a
    // token is present only while it holds entries.
    it->second.erase_if([&](const Entry& e) { return !live(e, now); });
    if (it->second.empty()) {
      it = store_.erase(it);
    } else {
      total += it->second.size();
      ++it;
    }
  }
  // The count is rebuilt from the store, correcting any drift in total_blobs_.
  total_blobs_ = total;
  prune_seen(now);
}

RelayStats Relay::stats() const noexcept { return {total_blobs_, store_.size(), policy_.max_total_blobs}; }

std::vector<ExportedEntry> Relay::export_entries() const {
  std::vector<ExportedEntry> out;
  // total_blobs_ is only a capacity hint; entries are copied whether live or not.
  out.reserve(total_blobs_);
  for (const auto& node : store_) {
    const Token& token = node.first;
    node.second.for_each([&](const Entry& e) { out.push_back({token, e.deposited_at, e.blob}); });
  }
  return out;
}

void Relay::import_entry(const Token& token, std::uint64_t deposited_at, Bytes blob) {
  // Entries are added without validation, size or count limits, or TTL checks; sweep later drops
  // any that have expired.
  store_[token].push_back(Entry{std::move(blob), deposited_at});
  ++total_blobs_;
}

}  // namespace quenlix::relay
