// relay_test.cpp: request construction and codecs, and the relay store's
// admission rules, quotas, expiry and persistence.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <random>

#include "quenlix/pow.hpp"
#include "quenlix/relay.hpp"
#include "relay_internal.hpp"

namespace quenlix::relay {
namespace {

// Low enough that building a request is instant, high enough that a wrong
// nonce or a wrong operation is refused (a stray pass has probability 2^-8,
// and the helpers below steer around it where a test depends on it).
constexpr std::uint8_t LOW = 8;

// Fills all 32 bytes with n, so distinct n give distinct tokens.
Token token_of(std::uint8_t n) {
  Token t;
  t.fill(n);
  return t;
}

// n bytes of value v; the value lets tests tell blobs of equal size apart.
Bytes blob_of(std::size_t n, std::uint8_t v = 0xab) { return Bytes(n, v); }

// A 32-byte access key with every byte set to n.
AccessKey key_of(std::uint8_t n) {
  ByteArray<32> k;
  k.fill(n);
  return AccessKey(k);
}

// A failed build is recorded as a non-fatal failure and a default Request comes back, so the test
// carries on and that request is then refused.
Request must_build(std::uint8_t op, const AccessKey* key, const Token& t, std::uint64_t ts, ByteView blob,
                   std::uint8_t difficulty) {
  auto r = build(op, key, t, ts, blob, difficulty);
  if (!r) ADD_FAILURE() << "build failed";
  return r.value_or(Request{});
}

// with_bad_pow returns the request with the next nonce that fails the proof of
// work, re-tagged when a key is given, so that only the proof of work is wrong.
Request with_bad_pow(Request r, std::uint8_t op, ByteView blob, std::uint8_t difficulty, const AccessKey* key) {
  // The challenge covers op, token, timestamp, salt and blob but not the nonce, so it is computed
  // once and only the nonce is stepped; the tag does cover the nonce, which is why it is
  // recomputed when a key is given.
  const Challenge c = pow_challenge(op, r.token, r.timestamp, r.salt, blob);
  do ++r.pow_nonce;
  while (pow::verify(c, difficulty, r.pow_nonce));
  if (key != nullptr) r.capability = capability_tag(*key, op, r.token, r.timestamp, r.salt, r.pow_nonce, blob);
  return r;
}

// Starts from the open or gated defaults and overrides only the proof-of-work difficulty.
RelayPolicy policy_with(std::uint8_t difficulty, const AccessKey* key = nullptr) {
  RelayPolicy p = key != nullptr ? RelayPolicy::gated(*key) : RelayPolicy::open();
  p.pow_difficulty = difficulty;
  return p;
}

// Client is what an application holds to talk to one relay: its difficulty
// and, for a gated relay, the access key.
struct Client {
  // Null for an open relay; a non-null key makes every request carry a capability tag under it.
  const AccessKey* key = nullptr;
  std::uint8_t difficulty = LOW;

  Request deposit(const Token& t, std::uint64_t ts, ByteView blob) const {
    return must_build(OP_DEPOSIT, key, t, ts, blob, difficulty);
  }
  Request pull(const Token& t, std::uint64_t ts) const { return must_build(OP_PULL, key, t, ts, {}, difficulty); }
  Request peek(const Token& t, std::uint64_t ts) const { return must_build(OP_PEEK, key, t, ts, {}, difficulty); }
};

// Deposits, pulls and peeks a test expects to be accepted.
void deposit_ok(Relay& r, const Client& c, const Token& t, std::uint64_t now, Bytes blob) {
  // The same blob is used to build the request and to deposit, so the blob hash bound into the
  // challenge matches; the ASSERT ends only this helper.
  auto res = r.try_deposit(c.deposit(t, now, blob), blob, now);
  ASSERT_TRUE(res.has_value()) << res.error();
}
std::vector<Bytes> pull_ok(Relay& r, const Client& c, const Token& t, std::uint64_t now) {
  auto res = r.try_pull(c.pull(t, now), now);
  // On refusal an empty list is returned after the failure is recorded, so the caller's comparison
  // fails visibly as well.
  if (!res) ADD_FAILURE() << res.error();
  return res ? *res : std::vector<Bytes>{};
}
std::vector<Bytes> peek_ok(Relay& r, const Client& c, const Token& t, std::uint64_t now) {
  auto res = r.try_peek(c.peek(t, now), now);
  if (!res) ADD_FAILURE() << res.error();
  return res ? *res : std::vector<Bytes>{};
}

// --- codecs ----------------------------------------------------------------------

TEST(RelayCodec, RequestLayoutIsFixedAndRoundTrips) {
  Request req;
  for (std::size_t i = 0; i < 32; ++i) {
    req.token[i] = static_cast<std::uint8_t>(i);
    req.capability[i] = static_cast<std::uint8_t>(0xc0 + i);
  }
  req.timestamp = 0x1112131415161718ULL;
  req.salt = 0x2122232425262728ULL;
  req.pow_nonce = 0x3132333435363738ULL;
  const Bytes blob = {0xde, 0xad, 0xbe, 0xef};

  // Layout: token at 0 to 32, then timestamp, salt and nonce as big-endian u64s at 32 to 56, the
  // capability at 56 to 88, then the blob, so HEADER_LEN is 88.
  const Bytes enc = encode_request(req, blob);
  ASSERT_EQ(enc.size(), HEADER_LEN + blob.size());
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 32), to_bytes(req.token));
  // Each u64 is written big-endian: 0x1112131415161718 becomes the bytes 11 12 13 14 15 16 17 18.
  EXPECT_EQ(to_hex(ByteView(enc).subspan(32, 24)), "111213141516171821222324252627283132333435363738");
  EXPECT_EQ(Bytes(enc.begin() + 56, enc.begin() + 88), to_bytes(req.capability));
  EXPECT_EQ(Bytes(enc.begin() + 88, enc.end()), blob);

  const auto parsed = parse_request(enc);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->request, req);
  EXPECT_EQ(parsed->blob, blob);
}

TEST(RelayCodec, PullIsExactlyTheHeaderAndShorterIsRefused) {
  // A pull carries no blob, so its encoding is exactly the header, and one byte less is refused.
  const Request req = Client{}.pull(token_of(1), 1000);
  const Bytes enc = encode_request(req, {});
  ASSERT_EQ(enc.size(), HEADER_LEN);
  const auto parsed = parse_request(enc);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->request, req);
  EXPECT_TRUE(parsed->blob.empty());
  EXPECT_FALSE(parse_request(ByteView(enc).first(HEADER_LEN - 1)).has_value());
}

TEST(RelayCodec, ArbitraryBytesParseOrAreRefusedAndReencodeExactly) {
  // The fixed seed makes the random inputs repeatable; every input of at least HEADER_LEN bytes
  // must parse and re-encode to the same bytes, so all bytes past the header become the blob.
  std::mt19937 rng(5);
  for (std::size_t len = 0; len <= 300; ++len) {
    Bytes in(len);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    const auto parsed = parse_request(in);
    ASSERT_EQ(parsed.has_value(), len >= HEADER_LEN) << len;
    if (parsed) {
      ASSERT_EQ(encode_request(parsed->request, parsed->blob), in) << len;
    }
    // decode_blobs must simply return on the same bytes.
    (void)decode_blobs(in);
  }
}

TEST(RelayCodec, BlobListsRoundTrip) {
  const std::vector<std::vector<Bytes>> lists = {
      {},
      {blob_of(3, 1), {}, blob_of(7, 2)},
      {blob_of(1, 9), {}},  // the trailing empty blob survives
      {blob_of(65536, 4)},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    // A list is a 4-byte count followed by a 4-byte length and the bytes for each blob; for
    // example, {aa} and {} give 4 + (4 + 1) + (4 + 0) = 13 bytes, as the hex on the last line
    // shows.
    const Bytes enc = encode_blobs(list);
    std::size_t expected = 4;
    for (const Bytes& b : list) expected += 4 + b.size();
    EXPECT_EQ(enc.size(), expected);
    EXPECT_EQ(decode_blobs(enc), list);
  }
  EXPECT_EQ(to_hex(encode_blobs(std::vector<Bytes>{{0xaa}, {}})), "0000000200000001aa00000000");
}

// The decoder never fails: it returns the blobs that are whole before the input ends, stops at the
// count even when more data follows, and a count larger than the data yields only what is present.
TEST(RelayCodec, HostileBlobListsOnlyTruncate) {
  struct Case {
    std::string_view name;
    std::string_view hex;
    std::vector<Bytes> expected;
  };
  const Case cases[] = {
      {"empty input", "", {}},
      {"three bytes", "000000", {}},
      {"huge count, length 100, no data", "ffffffff00000064", {}},
      {"count 1, half a length", "000000010000", {}},
      {"count 1, length 2^32-1, no data", "00000001ffffffff", {}},
      {"count 1, two blobs present", "0000000100000001aa00000001bb", {{0xaa}}},
      {"count 3, second blob cut short", "0000000300000001aa00000005bbbb", {{0xaa}}},
      {"huge count, two zero-length blobs", "ffffffff0000000000000000", {{}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All the hex strings are well formed, so the dereference always has a value.
    EXPECT_EQ(decode_blobs(*from_hex(c.hex)), c.expected);
  }
}

// --- derived values and the builder --------------------------------------------

// The challenge, tag and identifier recomputed with libsodium from the byte
// layouts, so that a field out of place or a missing label shows.
TEST(RelayRequest, DerivedValuesFollowTheirLayouts) {
  const Token t = token_of(0x42);
  const std::uint64_t ts = 0x0000000065000001ULL, salt = 0xa1a2a3a4a5a6a7a8ULL, nonce = 0x0102030405060708ULL;
  const Bytes blob = blob_of(300, 0x5c);
  const AccessKey key = key_of(7);

  Bytes32 bh;
  // The blob hash is a plain SHA-256 of the blob.
  crypto_hash_sha256(bh.data(), blob.data(), blob.size());
  EXPECT_EQ(blob_hash(blob), bh);

  // The challenge is op byte, token, timestamp and salt, followed by the blob hash.
  Writer w(CHALLENGE_LEN);
  w.u8(OP_DEPOSIT).bytes(t).u64(ts).u64(salt);
  const Bytes fields = std::move(w).take();
  const Bytes challenge = concat({fields, bh});
  const Challenge got = pow_challenge(OP_DEPOSIT, t, ts, salt, blob);
  EXPECT_EQ(Bytes(got.begin(), got.end()), challenge);

  // The bound fields put the nonce between the challenge fields and the blob hash.
  Writer n;
  n.u64(nonce);
  const Bytes bound = concat({fields, n.buffer(), bh});
  Bytes32 tag;
  // The capability tag is HMAC-SHA256 under the access key over CAPABILITY_LABEL followed by the
  // bound fields.
  const Bytes tag_in = concat({as_bytes(CAPABILITY_LABEL), bound});
  crypto_auth_hmacsha256(tag.data(), tag_in.data(), tag_in.size(), key.data());
  EXPECT_EQ(capability_tag(key, OP_DEPOSIT, t, ts, salt, nonce, blob), tag);

  Bytes32 id;
  // The request id is SHA-256 over REQUEST_ID_LABEL and the same bound fields, so it also covers
  // salt and nonce.
  const Bytes id_in = concat({as_bytes(REQUEST_ID_LABEL), bound});
  crypto_hash_sha256(id.data(), id_in.data(), id_in.size());
  EXPECT_EQ(request_id(OP_DEPOSIT, t, ts, salt, nonce, blob), id);
}

TEST(RelayRequest, ChallengeChangesWithEveryField) {
  const Token t = token_of(1);
  const Bytes blob = blob_of(10);
  // Each challenge input is changed once; the nonce is not an input at all.
  const Challenge base = pow_challenge(OP_PULL, t, 100, 200, blob);
  EXPECT_EQ(base.size(), CHALLENGE_LEN);
  EXPECT_NE(pow_challenge(OP_PEEK, t, 100, 200, blob), base);
  EXPECT_NE(pow_challenge(OP_PULL, token_of(2), 100, 200, blob), base);
  EXPECT_NE(pow_challenge(OP_PULL, t, 101, 200, blob), base);
  EXPECT_NE(pow_challenge(OP_PULL, t, 100, 201, blob), base);
  EXPECT_NE(pow_challenge(OP_PULL, t, 100, 200, blob_of(10, 0xac)), base);
}

TEST(RelayRequest, BuildSolvesTagsAndDrawsAFreshSalt) {
  const AccessKey key = key_of(3);
  const Token t = token_of(5);
  const Bytes blob = blob_of(280);
  // At difficulty 10 the returned nonce must solve the challenge, and the tag must cover that
  // nonce.
  const auto req = build_deposit(&key, t, 5000, blob, 10);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->token, t);
  EXPECT_EQ(req->timestamp, 5000u);
  EXPECT_TRUE(pow::verify(pow_challenge(OP_DEPOSIT, t, 5000, req->salt, blob), 10, req->pow_nonce));
  EXPECT_EQ(req->capability, capability_tag(key, OP_DEPOSIT, t, 5000, req->salt, req->pow_nonce, blob));

  // Without a key the capability stays all zero; two builds with identical inputs still draw
  // different salts, so their request ids differ and neither is a replay of the other.
  const auto a = build_pull(nullptr, t, 5000, LOW);
  const auto b = build_pull(nullptr, t, 5000, LOW);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->capability, Bytes32{});
  EXPECT_NE(a->salt, b->salt);
}

TEST(RelayRequest, BuildReportsAFailingRandomSourceAndReadsTheSaltBigEndian) {
  // build_with takes the random source as a parameter; a source that reports failure gives no
  // request rather than a zero salt.
  constexpr detail::RandomSource failing = [](MutableByteView) noexcept { return false; };
  EXPECT_FALSE(detail::build_with(failing, OP_PULL, nullptr, token_of(1), 1, {}, 0).has_value());

  // Writes 01 02 ... 08 into the salt bytes, which read big-endian as 0x0102030405060708.
  constexpr detail::RandomSource counting = [](MutableByteView out) noexcept {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + 1);
    return true;
  };
  const auto req = detail::build_with(counting, OP_PULL, nullptr, token_of(1), 1, {}, 0);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->salt, 0x0102030405060708ULL);
}

// Known answers computed outside this code base from the written layouts with
// the literal labels, so a label or field-order slip shared by the code and a
// reference built on its constants still shows.
TEST(RelayRequest, KnownAnswers) {
  const Token t = token_of(0x42);
  const std::uint64_t ts = 0x65000001ULL, salt = 0xa1a2a3a4a5a6a7a8ULL, nonce = 0x0102030405060708ULL;
  const Bytes blob = blob_of(300, 0x5c);
  const AccessKey key = key_of(7);
  const Challenge c = pow_challenge(OP_DEPOSIT, t, ts, salt, blob);
  Bytes32 ch;
  // The challenge is hashed so that one fixed 32-byte value covers all of it.
  crypto_hash_sha256(ch.data(), c.data(), c.size());
  EXPECT_EQ(to_hex(ch), "9b747454e2d21196a673f4b431bb35912f4fedf53a9e900eb621e1e346156c37");
  EXPECT_EQ(to_hex(capability_tag(key, OP_DEPOSIT, t, ts, salt, nonce, blob)),
            "73a826a2e239d49162165b2d99e13a32b7e0faeb5c67d5b89ae77d61469ac75a");
  EXPECT_EQ(to_hex(request_id(OP_DEPOSIT, t, ts, salt, nonce, blob)),
            "2e88e5f328fe895a1844e919692ba344fa5023edd1676d1b1477db024ac13889");
  // The last two cover the empty-blob forms and the peek and pull operations.
  EXPECT_EQ(to_hex(capability_tag(key, OP_PEEK, t, ts, salt, nonce, {})),
            "ea739d11a3a20bf6ebf3c26d1048897f208df4c8faa1806eb5f5206ccb465a1b");
  EXPECT_EQ(to_hex(request_id(OP_PULL, t, ts, salt, nonce, {})),
            "ec1b278e7b000b99a3e2eadb88830fefc9b23e68f8a4418b5e14ce9cdb90a793");
}

// --- policy --------------------------------------------------------------------

TEST(RelayPolicyDefaults, BothConstructorsGiveTheDefaults) {
  const AccessKey key = key_of(9);
  // Open and gated policies share the same defaults: 20 bits, 300 s freshness, a 1209600 s
  // (14-day) TTL, 64 KiB blobs, 1000 per token and 50000 in total.
  const RelayPolicy open = RelayPolicy::open();
  const RelayPolicy gated = RelayPolicy::gated(key);
  for (const RelayPolicy* p : {&open, &gated}) {
    EXPECT_EQ(p->pow_difficulty, 20);
    EXPECT_EQ(p->freshness_secs, 300u);
    EXPECT_EQ(p->ttl_secs, 1209600u);
    EXPECT_EQ(p->max_blob_bytes, 65536u);
    EXPECT_EQ(p->max_per_token, 1000u);
    EXPECT_EQ(p->max_total_blobs, 50000u);
  }
  EXPECT_TRUE(std::holds_alternative<Open>(open.access));
  ASSERT_TRUE(std::holds_alternative<Gated>(gated.access));
  EXPECT_TRUE(std::get<Gated>(gated.access).access_key == key);
  EXPECT_EQ(Relay(RelayPolicy::open()).pow_difficulty(), 20);
}

TEST(RelayPolicyDefaults, RejectsRenderAsTheirNames) {
  const std::pair<RelayReject, std::string_view> names[] = {
      {RelayReject::Stale, "Stale"},         {RelayReject::BadCapability, "BadCapability"},
      {RelayReject::BadPow, "BadPow"},       {RelayReject::Replay, "Replay"},
      {RelayReject::TooLarge, "TooLarge"},   {RelayReject::TokenFull, "TokenFull"},
      {RelayReject::RelayFull, "RelayFull"},
  };
  // The enum values run from 0 to 6 in this order; the flood test below indexes its counts by
  // them.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(names[i].first), i);
    EXPECT_EQ(to_string(names[i].first), names[i].second);
  }
}

// --- admission -----------------------------------------------------------------

TEST(RelayAdmission, FreshnessIsInclusiveAtThreeHundredSecondsOnBothSides) {
  struct Case {
    std::uint64_t now;
    bool accepted;
  };
  // One request stamped 10000 is checked against a new relay in each case; 10300 and 9700 pass and
  // one second further fails, and a stale refusal records nothing.
  const Client client;
  const Request req = client.pull(token_of(1), 10000);
  for (const Case& c : {Case{10300, true}, Case{9700, true}, Case{10301, false}, Case{9699, false}}) {
    SCOPED_TRACE(c.now);
    Relay relay(policy_with(LOW));
    const auto res = relay.try_pull(req, c.now);
    EXPECT_EQ(res.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(res.error(), RelayReject::Stale);
      EXPECT_EQ(relay.replay_memory_size(), 0u);
    }
  }
}

// Each request carries several faults; the one earliest in admission order
// must be reported, and a refusal before the replay check changes nothing.
TEST(RelayAdmission, ChecksRunInCostOrder) {
  const AccessKey key = key_of(1);
  const AccessKey wrong = key_of(2);
  const Client good{&key};
  const Token t = token_of(1);
  const Bytes small = blob_of(10);
  const Bytes big = blob_of(65);
  const std::uint64_t now = 10000;

  struct Case {
    std::string_view name;
    Request req;
    Bytes blob;
    RelayReject expected;
  };
  // Retagged under the wrong key after the nonce is spoiled, so both the tag and the proof of work
  // are wrong.
  Request bad_cap_bad_pow = with_bad_pow(good.deposit(t, now, small), OP_DEPOSIT, small, LOW, &wrong);
  Request stale_bad_cap = bad_cap_bad_pow;
  // Changing the timestamp after tagging breaks the tag and the proof of work too, but Stale is
  // reported first.
  stale_bad_cap.timestamp = now - 301;
  const Case cases[] = {
      {"too large, stale, wrong key", Client{&wrong}.deposit(t, now - 400, big), big, RelayReject::TooLarge},
      {"stale, wrong key, bad pow", stale_bad_cap, small, RelayReject::Stale},
      {"wrong key, bad pow", bad_cap_bad_pow, small, RelayReject::BadCapability},
      {"bad pow only", with_bad_pow(good.deposit(t, now, small), OP_DEPOSIT, small, LOW, &key), small,
       RelayReject::BadPow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayPolicy p = policy_with(LOW, &key);
    p.max_blob_bytes = 64;
    Relay relay(std::move(p));
    const auto res = relay.try_deposit(c.req, c.blob, now);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), c.expected);
    EXPECT_EQ(relay.replay_memory_size(), 0u);
    // RelayStats is total blobs, occupied tokens and capacity; none of these refusals touches
    // them.
    EXPECT_EQ(relay.stats(), (RelayStats{0, 0, 50000}));
  }
}

TEST(RelayAdmission, GatedRelayNeedsTheRightKeyOpenRelayIgnoresTheField) {
  const AccessKey key = key_of(1);
  const AccessKey wrong = key_of(2);
  const Token t = token_of(3);
  const std::uint64_t now = 10000;

  Relay gated(policy_with(LOW, &key));
  // A null key yields an all-zero capability, which a gated relay refuses just like a wrong key.
  for (const AccessKey* k : {&wrong, static_cast<const AccessKey*>(nullptr)}) {
    const auto res = gated.try_pull(Client{k}.pull(t, now), now);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), RelayReject::BadCapability);
  }
  EXPECT_TRUE(gated.try_pull(Client{&key}.pull(t, now), now).has_value());

  Relay open(policy_with(LOW));
  Request garbage_cap = Client{}.pull(t, now);
  // An open relay ignores the capability bytes, but it still checks the proof of work.
  garbage_cap.capability.fill(0x77);
  EXPECT_TRUE(open.try_pull(Client{}.pull(t, now), now).has_value());
  EXPECT_TRUE(open.try_pull(garbage_cap, now).has_value());
  const auto bad = open.try_pull(with_bad_pow(Client{}.pull(t, now), OP_PULL, {}, LOW, nullptr), now);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), RelayReject::BadPow);
}

// A request built for one operation and presented as another: the gated relay
// refuses the tag, the open relay the proof of work.
TEST(RelayAdmission, RequestForOneOperationFailsAsAnother) {
  const AccessKey key = key_of(1);
  const Token t = token_of(4);
  const std::uint64_t now = 10000;
  const std::uint8_t difficulty = 12;
  const std::uint8_t ops[] = {OP_DEPOSIT, OP_PULL, OP_PEEK};
  // Maps each operation to its relay call and keeps only the reject reason.
  auto present = [&](Relay& r, std::uint8_t op, const Request& req) -> Result<void, RelayReject> {
    switch (op) {
      case OP_DEPOSIT: return r.try_deposit(req, {}, now);
      case OP_PULL: {
        auto v = r.try_pull(req, now);
        if (!v) return unexpected(v.error());
        return {};
      }
      default: {
        auto v = r.try_peek(req, now);
        if (!v) return unexpected(v.error());
        return {};
      }
    }
  };
  for (std::uint8_t built : ops) {
    for (std::uint8_t shown : ops) {
      if (built == shown) continue;
      SCOPED_TRACE(testing::Message() << "built " << int(built) << " shown " << int(shown));
      Relay gated(policy_with(difficulty, &key));
      // The blob is empty for every operation, so only the operation byte differs between build
      // and presentation; the gated relay's tag check fails first.
      auto res = present(gated, shown, must_build(built, &key, t, now, {}, difficulty));
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error(), RelayReject::BadCapability);

      // Rebuild until the nonce does not happen to pass for the other
      // operation too (probability 2^-12 per build).
      Request req;
      do req = must_build(built, nullptr, t, now, {}, difficulty);
      while (pow::verify(pow_challenge(shown, t, now, req.salt, {}), difficulty, req.pow_nonce));
      Relay open(policy_with(difficulty));
      res = present(open, shown, req);
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error(), RelayReject::BadPow);
      // The refusal at BadPow left no replay record, so the same request is accepted under the
      // operation it was built for.
      EXPECT_TRUE(present(open, built, req).has_value());
    }
  }
}

TEST(RelayAdmission, TheVerySameRequestIsAReplay) {
  const Client c;
  const Token t = token_of(1);
  Relay relay(policy_with(LOW));
  const Bytes blob = blob_of(20);
  const Request dep = c.deposit(t, 10000, blob);
  ASSERT_TRUE(relay.try_deposit(dep, blob, 10000).has_value());
  // Resending an accepted request is a Replay even a second later, and it stores nothing.
  const auto again = relay.try_deposit(dep, blob, 10001);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), RelayReject::Replay);
  EXPECT_EQ(relay.stats().total_blobs, 1u);

  const Request pull = c.pull(t, 10002);
  ASSERT_TRUE(relay.try_pull(pull, 10002).has_value());
  const auto pulled_again = relay.try_pull(pull, 10300);  // still fresh, still remembered
  ASSERT_FALSE(pulled_again.has_value());
  EXPECT_EQ(pulled_again.error(), RelayReject::Replay);
}

TEST(RelayAdmission, SizeLimitAtTheBoundary) {
  RelayPolicy p = policy_with(LOW);
  p.max_blob_bytes = 64;
  Relay relay(std::move(p));
  const Client c;
  const Bytes over = blob_of(65);
  // One byte over max_blob_bytes is refused before the replay record, and exactly 64 bytes is
  // accepted, so the limit is inclusive.
  const auto res = relay.try_deposit(c.deposit(token_of(1), 10000, over), over, 10000);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), RelayReject::TooLarge);
  EXPECT_EQ(relay.replay_memory_size(), 0u);
  EXPECT_EQ(relay.occupied_tokens(), 0u);
  deposit_ok(relay, c, token_of(1), 10000, blob_of(64));
  EXPECT_EQ(relay.occupied_tokens(), 1u);
}

TEST(RelayAdmission, PerTokenQuotaAtTheBoundary) {
  RelayPolicy p = policy_with(LOW);
  p.max_per_token = 3;
  Relay relay(std::move(p));
  const Client c;
  for (std::uint8_t i = 0; i < 3; ++i) deposit_ok(relay, c, token_of(1), 10000, blob_of(5, i));
  const Bytes fourth = blob_of(5, 3);
  const Request req = c.deposit(token_of(1), 10000, fourth);
  // TokenFull is decided after the request is recorded, unlike the refusals that come earlier.
  const auto res = relay.try_deposit(req, fourth, 10000);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), RelayReject::TokenFull);
  // The refused request was remembered: resending it is a replay.
  const auto resent = relay.try_deposit(req, fourth, 10000);
  ASSERT_FALSE(resent.has_value());
  EXPECT_EQ(resent.error(), RelayReject::Replay);
  deposit_ok(relay, c, token_of(2), 10000, fourth);  // another token still has room
  // Four blobs over two tokens.
  EXPECT_EQ(relay.stats(), (RelayStats{4, 2, 50000}));
}

TEST(RelayAdmission, GlobalQuotaAtTheBoundaryFreesOnPull) {
  RelayPolicy p = policy_with(LOW);
  p.max_total_blobs = 3;
  Relay relay(std::move(p));
  const Client c;
  for (std::uint8_t i = 0; i < 3; ++i) deposit_ok(relay, c, token_of(i), 10000, blob_of(5, i));
  const Bytes more = blob_of(5, 9);
  // The cap counts blobs across all tokens: three tokens with one blob each fill a cap of 3.
  const auto res = relay.try_deposit(c.deposit(token_of(9), 10000, more), more, 10000);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), RelayReject::RelayFull);
  // Pulling token 0 frees a slot, and a new request for token 9 then fits.
  EXPECT_EQ(pull_ok(relay, c, token_of(0), 10001), std::vector<Bytes>{blob_of(5, 0)});
  deposit_ok(relay, c, token_of(9), 10002, more);
  EXPECT_EQ(relay.stats(), (RelayStats{3, 3, 3}));
}

// --- storage ---------------------------------------------------------------------

TEST(RelayStore, PeekKeepsPullRemovesInDepositOrder) {
  Relay relay(policy_with(LOW));
  const Client c;
  const Token t = token_of(1);
  // Includes an empty blob, which must be stored and returned like any other.
  const std::vector<Bytes> blobs = {blob_of(3, 1), blob_of(0), blob_of(7, 2)};
  for (const Bytes& b : blobs) deposit_ok(relay, c, t, 10000, b);
  EXPECT_EQ(peek_ok(relay, c, t, 10001), blobs);
  EXPECT_EQ(peek_ok(relay, c, t, 10002), blobs);
  EXPECT_EQ(relay.stats().total_blobs, 3u);
  // The pull returns the same list in deposit order and empties the token; the following peek and
  // pull find nothing.
  EXPECT_EQ(pull_ok(relay, c, t, 10003), blobs);
  EXPECT_TRUE(peek_ok(relay, c, t, 10004).empty());
  EXPECT_TRUE(pull_ok(relay, c, t, 10005).empty());
  EXPECT_EQ(relay.stats(), (RelayStats{0, 0, 50000}));
}

TEST(RelayStore, EntryExactlyTtlOldIsStillDelivered) {
  RelayPolicy p = policy_with(LOW);
  p.ttl_secs = 100;
  Relay relay(std::move(p));
  const Client c;
  const Token t = token_of(1);
  deposit_ok(relay, c, t, 10000, blob_of(4));
  // Deposited at 10000 with a TTL of 100: age 100 is still delivered, age 101 is hidden.
  EXPECT_EQ(peek_ok(relay, c, t, 10100).size(), 1u);
  EXPECT_TRUE(peek_ok(relay, c, t, 10101).empty());
  EXPECT_EQ(relay.stats().total_blobs, 1u);  // expired, not yet swept, still counted
  // A pull discards the expired entry with the rest and never returns it.
  EXPECT_TRUE(pull_ok(relay, c, t, 10200).empty());
  EXPECT_EQ(relay.stats(), (RelayStats{0, 0, 50000}));

  // A new build has a new salt, so it is not a replay of the first deposit; the sweep at 10200
  // removes it and releases the token.
  deposit_ok(relay, c, t, 10000, blob_of(4));
  relay.sweep(10200);
  EXPECT_EQ(relay.occupied_tokens(), 0u);
}

TEST(RelayStore, SweepDropsOnlyExpiredEntriesAndFreesQuota) {
  RelayPolicy p = policy_with(LOW);
  p.ttl_secs = 100;
  p.max_total_blobs = 2;
  Relay relay(std::move(p));
  const Client c;
  deposit_ok(relay, c, token_of(1), 10000, blob_of(4, 1));
  deposit_ok(relay, c, token_of(2), 10150, blob_of(4, 2));
  const Bytes third = blob_of(4, 3);
  const auto full = relay.try_deposit(c.deposit(token_of(3), 10150, third), third, 10150);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), RelayReject::RelayFull);

  // At 10200 the entry from 10000 (age 200) is dropped and the one from 10150 (age 50) is kept,
  // freeing one of the two slots.
  relay.sweep(10200);
  EXPECT_EQ(relay.stats(), (RelayStats{1, 1, 2}));
  EXPECT_EQ(peek_ok(relay, c, token_of(2), 10201), std::vector<Bytes>{blob_of(4, 2)});
  deposit_ok(relay, c, token_of(3), 10200, third);
}

// Within one token, expired entries can sit anywhere (imports carry any
// deposit time): a sweep removes exactly them and keeps the rest in order,
// and a peek skips them the same way.
TEST(RelayStore, SweepKeepsTheOrderOfLiveEntriesWhereverExpiredOnesSit) {
  const std::vector<std::vector<bool>> patterns = {
      {false}, {true}, {false, true, true}, {true, false, true}, {true, true, false},
      {false, false}, {false, true, false, true}, {true, false, false, true, true},
  };
  for (const std::vector<bool>& live : patterns) {
    RelayPolicy p = policy_with(LOW);
    p.ttl_secs = 100;
    Relay relay(std::move(p));
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < live.size(); ++i) {
      const Bytes b = blob_of(2, static_cast<std::uint8_t>(i));
      // import_entry bypasses admission and sets the deposit time: 10000 is expired at 10200 and
      // 10150 is live.
      relay.import_entry(token_of(1), live[i] ? 10150 : 10000, b);
      if (live[i]) expected.push_back(b);
    }
    SCOPED_TRACE(testing::Message() << "entries " << live.size() << ", live " << expected.size());
    EXPECT_EQ(peek_ok(relay, Client{}, token_of(1), 10200), expected);
    relay.sweep(10200);
    // A token left with no live entries is no longer counted once the sweep has run.
    EXPECT_EQ(relay.stats(), (RelayStats{expected.size(), expected.empty() ? 0u : 1u, DEFAULT_MAX_TOTAL_BLOBS}));
    std::vector<Bytes> kept;
    for (const ExportedEntry& e : relay.export_entries()) kept.push_back(e.blob);
    EXPECT_EQ(kept, expected);
  }
}

TEST(RelayStore, StatsCountEntriesTokensAndCapacity) {
  RelayPolicy p = policy_with(LOW);
  p.max_total_blobs = 77;
  Relay relay(std::move(p));
  const Client c;
  EXPECT_EQ(relay.stats(), (RelayStats{0, 0, 77}));
  EXPECT_EQ(relay.occupied_tokens(), 0u);
  deposit_ok(relay, c, token_of(1), 10000, blob_of(1));
  EXPECT_EQ(relay.occupied_tokens(), 1u);
  deposit_ok(relay, c, token_of(1), 10000, blob_of(2));
  deposit_ok(relay, c, token_of(2), 10000, blob_of(3));
  EXPECT_EQ(relay.stats(), (RelayStats{3, 2, 77}));
  // Pulling token 1 returns both of its blobs and frees the token.
  EXPECT_EQ(pull_ok(relay, c, token_of(1), 10001).size(), 2u);
  EXPECT_EQ(relay.stats(), (RelayStats{1, 1, 77}));
}

TEST(RelayStore, ExportAndImportRestoreARelayAndImportsCountTowardQuota) {
  Relay relay(policy_with(LOW));
  const Client c;
  deposit_ok(relay, c, token_of(1), 10000, blob_of(3, 1));
  deposit_ok(relay, c, token_of(2), 10001, blob_of(3, 2));
  deposit_ok(relay, c, token_of(1), 10002, blob_of(3, 3));
  // Each exported entry carries token, deposit time and blob, in deposit order.
  const std::vector<ExportedEntry> saved = relay.export_entries();
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(relay.stats().total_blobs, 3u);  // export does not change the relay

  Relay restored(policy_with(LOW));
  for (const ExportedEntry& e : saved) restored.import_entry(e.token, e.deposited_at, e.blob);
  EXPECT_EQ(restored.stats(), relay.stats());
  // Token 1's blobs were deposited on either side of token 2's, and they still come back in their
  // own order.
  EXPECT_EQ(pull_ok(restored, c, token_of(1), 10003), (std::vector<Bytes>{blob_of(3, 1), blob_of(3, 3)}));
  EXPECT_EQ(pull_ok(restored, c, token_of(2), 10003), std::vector<Bytes>{blob_of(3, 2)});

  RelayPolicy p = policy_with(LOW);
  p.max_total_blobs = 2;
  Relay full(std::move(p));
  // Imports use quota, so two imports fill a cap of 2.
  full.import_entry(token_of(1), 10000, blob_of(1));
  full.import_entry(token_of(2), 10000, blob_of(1));
  const Bytes b = blob_of(1);
  const auto res = full.try_deposit(c.deposit(token_of(3), 10000, b), b, 10000);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), RelayReject::RelayFull);
}

// An identifier is kept while a request with its timestamp could still pass
// the freshness check, with one second of margin, and dropped after.
TEST(RelayStore, ReplayMemoryKeepsExactlyTheFreshnessWindowPlusOne) {
  const Client c;
  const Token t = token_of(1);
  struct Case {
    std::string_view name;
    std::uint64_t sweep_at;
    std::size_t remembered;
  };
  const Case cases[] = {
      {"past edge", 10301, 1}, {"past the edge", 10302, 0}, {"future edge", 9699, 1}, {"before the edge", 9698, 0}};
  // Built at timestamp 10000 and accepted at 10000, with a new relay per case; the id survives a
  // sweep at 10301 or 9699 and is dropped one second beyond either.
  const Request req = c.pull(t, 10000);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Relay relay(policy_with(LOW));
    ASSERT_TRUE(relay.try_pull(req, 10000).has_value());
    relay.sweep(k.sweep_at);
    EXPECT_EQ(relay.replay_memory_size(), k.remembered);
  }
  // A validated request trims too.
  Relay relay(policy_with(LOW));
  ASSERT_TRUE(relay.try_pull(req, 10000).has_value());
  // Admitting the request stamped 10302 trims the old id, leaving only its own.
  ASSERT_TRUE(relay.try_pull(c.pull(t, 10302), 10302).has_value());
  EXPECT_EQ(relay.replay_memory_size(), 1u);
}

// --- flows ------------------------------------------------------------------------

// What two applications do: build, encode, carry, parse, admit, encode the
// answer, decode it.
void wire_round_trip(const RelayPolicy& policy, const AccessKey* key) {
  // The policy is cloned, so one policy can seed several relays; the difficulty is read back from
  // the relay so the client solves what the relay will check.
  Relay relay(policy.clone());
  const std::uint8_t d = relay.pow_difficulty();
  const Token t = token_of(0x3c);
  const std::uint64_t now = 1'700'000'000;
  const Bytes envelope = blob_of(280, 0x11);

  // Each request goes through encode_request and parse_request before admission, and each answer
  // through the blob-list codec, with now advancing by one second per step.
  const auto dep = build_deposit(key, t, now, envelope, d);
  ASSERT_TRUE(dep.has_value());
  auto parsed = parse_request(encode_request(*dep, envelope));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(relay.try_deposit(parsed->request, std::move(parsed->blob), now).has_value());

  const auto peek = build_peek(key, t, now + 1, d);
  ASSERT_TRUE(peek.has_value());
  parsed = parse_request(encode_request(*peek, {}));
  ASSERT_TRUE(parsed.has_value());
  const auto peeked = relay.try_peek(parsed->request, now + 1);
  ASSERT_TRUE(peeked.has_value());
  EXPECT_EQ(decode_blobs(encode_blobs(*peeked)), std::vector<Bytes>{envelope});

  const auto pull = build_pull(key, t, now + 2, d);
  ASSERT_TRUE(pull.has_value());
  parsed = parse_request(encode_request(*pull, {}));
  ASSERT_TRUE(parsed.has_value());
  const auto pulled = relay.try_pull(parsed->request, now + 2);
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(decode_blobs(encode_blobs(*pulled)), std::vector<Bytes>{envelope});
  // The pull removed the only entry, so the token is free again.
  EXPECT_EQ(relay.occupied_tokens(), 0u);
}

TEST(RelayFlow, WireRoundTripAtLowDifficulty) {
  const AccessKey key = key_of(0x21);
  wire_round_trip(policy_with(LOW), nullptr);
  // Once with an open relay and no key, once with a gated relay and its key.
  wire_round_trip(policy_with(LOW, &key), &key);
}

TEST(RelayFlow, WireRoundTripAtTheDefaultDifficulty) {
  const AccessKey key = key_of(0x22);
  // Runs at the default difficulty of 20, so solving takes real work.
  const RelayPolicy policy = RelayPolicy::gated(key);
  ASSERT_EQ(policy.pow_difficulty, DEFAULT_POW_DIFFICULTY);
  wire_round_trip(policy, &key);
}

// A flood of requests that fail before the replay check leaves no trace, and a
// relay at its global cap stays there.
TEST(RelayFlow, RefusedFloodLeavesReplayMemoryAndStoreUnchanged) {
  const AccessKey key = key_of(5);
  const AccessKey wrong = key_of(6);
  RelayPolicy p = policy_with(16, &key);
  p.max_total_blobs = 3;
  Relay relay(std::move(p));
  const std::uint64_t now = 50000;
  // Three imported blobs fill the cap of 3 before the flood starts.
  for (std::uint8_t i = 0; i < 3; ++i) relay.import_entry(token_of(i), now, blob_of(8, i));
  const Client c{&key, 16};
  const std::size_t remembered = relay.replay_memory_size();
  const auto before = relay.export_entries();

  std::mt19937_64 rng(11);
  const Bytes blob = blob_of(280);
  // Indexed by RelayReject value, 0 to 6.
  std::size_t counts[7] = {};
  for (int i = 0; i < 100000; ++i) {
    Request r;
    r.token = token_of(static_cast<std::uint8_t>(rng()));
    r.salt = rng();
    r.pow_nonce = rng();
    // Over i from 0 to 99999, i % 3 == 0 happens 33334 times and each other kind 33333 times.
    switch (i % 3) {
      case 0:  // stale, in either direction
        // At least 301 s away on either side, so always Stale; the parity of i picks the side.
        r.timestamp = (i & 1) ? now - 301 - (rng() % 100000) : now + 301 + (rng() % 100000);
        break;
      case 1:  // fresh but tagged under the wrong key
        r.timestamp = now;
        r.capability = capability_tag(wrong, OP_DEPOSIT, r.token, r.timestamp, r.salt, r.pow_nonce, blob);
        break;
      default:  // correctly tagged, nonce not solved
        // rng() % 601 gives 0 to 600, so the timestamp lies within 300 s either side and passes
        // freshness.
        r.timestamp = now - 300 + (rng() % 601);
        r.capability = capability_tag(key, OP_DEPOSIT, r.token, r.timestamp, r.salt, r.pow_nonce, blob);
        break;
    }
    const auto res = relay.try_deposit(r, blob, now);
    ASSERT_FALSE(res.has_value());
    ++counts[static_cast<int>(res.error())];
  }
  EXPECT_EQ(counts[static_cast<int>(RelayReject::Stale)], 33334u);
  EXPECT_EQ(counts[static_cast<int>(RelayReject::BadCapability)], 33333u);
  // A random nonce passes difficulty 16 with probability 2^-16; such a request
  // reaches the quota and is refused there.
  EXPECT_GE(counts[static_cast<int>(RelayReject::BadPow)], 33333u - 5);
  // Only requests that got past the proof of work are recorded, and each of those was refused as
  // RelayFull.
  EXPECT_EQ(relay.replay_memory_size(),
            remembered + counts[static_cast<int>(RelayReject::RelayFull)]);
  EXPECT_EQ(relay.export_entries(), before);
  EXPECT_EQ(relay.stats(), (RelayStats{3, 3, 3}));

  // Valid deposits at the cap are refused and leave it at the cap.
  for (std::uint8_t i = 0; i < 5; ++i) {
    const Bytes b = blob_of(4, i);
    const auto res = relay.try_deposit(c.deposit(token_of(i), now, b), b, now);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), RelayReject::RelayFull);
  }
  EXPECT_EQ(relay.stats(), (RelayStats{3, 3, 3}));
}

}  // namespace
}  // namespace quenlix::relay
