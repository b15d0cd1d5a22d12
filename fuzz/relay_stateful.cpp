// Fuzz target: a Relay driven by a sequence of requests, sweeps and imports
// decoded from the input, checked after every step against a plain model of
// what it must store:
// - total_blobs and occupied_tokens agree with the entries held;
// - a deposit is accepted only below both quotas, within size and freshness,
//   and a refusal for quota, size or freshness is justified by the model;
// - pulls and peeks return exactly the live entries, in deposit order: nothing
//   expired, nothing lost;
// - time only moves forward here, so an identical request that was validated
//   before is never accepted again.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>

#include "quenlix/pow.hpp"
#include "quenlix/relay.hpp"

namespace {

using namespace quenlix;
using namespace quenlix::relay;

// Tokens are numbered 1 to TOKENS in their first byte, so the model needs exactly this many slots,
// and the export check below rejects any other first byte.
constexpr std::size_t TOKENS = 4;

// A request as it was sent, kept whole so it can be replayed byte for byte. op is the operation
// the harness performs; under flavour 3 the request inside was built with a different op code.
struct Sent {
  std::uint8_t op;
  Request req;
  Bytes blob;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Only the first byte varies, holding i + 1, so token[0] - 1 recovers the model slot. For example,
// i = 2 gives first byte 3, which maps back to slot 2.
Token token_at(std::size_t i) {
  Token t{};
  t[0] = static_cast<std::uint8_t>(i + 1);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const AccessKey key = [] {
    ByteArray<32> k;
    k.fill(0x4b);
    return AccessKey(k);
  }();
  static const AccessKey wrong = [] {
    ByteArray<32> k;
    k.fill(0x4c);
    return AccessKey(k);
  }();

  const bool gated = in.ConsumeBool();
  RelayPolicy policy = gated ? RelayPolicy::gated(key) : RelayPolicy::open();
  policy.pow_difficulty = in.ConsumeIntegralInRange<std::uint8_t>(0, 3);
  policy.freshness_secs = in.ConsumeIntegralInRange<std::uint64_t>(0, 40);
  policy.ttl_secs = in.ConsumeIntegralInRange<std::uint64_t>(0, 60);
  policy.max_blob_bytes = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  policy.max_per_token = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  policy.max_total_blobs = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  // The policy is moved into the relay, so the model keeps its own clone to read the limits from.
  const RelayPolicy p = policy.clone();
  Relay relay(std::move(policy));

  // One list per token, in deposit order, holding what the relay must store, expired entries
  // included until a sweep or pull removes them.
  std::vector<Entry> model[TOKENS];
  std::vector<Sent> validated;  // requests that passed validation, for replays
  // Starting at 1000 keeps now - 100 and now - 50 from wrapping below zero. now only ever grows.
  std::uint64_t now = 1000;

  // Age is clamped at zero for a future stamp. An entry whose age equals ttl_secs still counts as
  // live; with ttl 0, a deposit made at now is live until time moves.
  auto live = [&](const Entry& e) { return (now > e.deposited_at ? now - e.deposited_at : 0) <= p.ttl_secs; };
  auto total = [&] {
    std::size_t n = 0;
    for (const auto& m : model) n += m.size();
    return n;
  };
  auto live_blobs = [&](std::size_t t) {
    std::vector<Bytes> out;
    for (const Entry& e : model[t])
      if (live(e)) out.push_back(e.blob);
    return out;
  };

  int steps = 0;
  while (in.remaining_bytes() > 0 && steps++ < 200) {
    // 0 advances time, 1 sweeps, 2 imports, 3 deposits, 4 pulls, and both 5 and 6 peek.
    const int kind = in.ConsumeIntegralInRange(0, 6);
    const std::size_t t = in.ConsumeIntegralInRange<std::size_t>(0, TOKENS - 1);
    if (kind == 0) {
      now += in.ConsumeIntegralInRange<std::uint64_t>(0, 40);
    } else if (kind == 1) {
      relay.sweep(now);
      for (auto& m : model) std::erase_if(m, [&](const Entry& e) { return !live(e); });
    } else if (kind == 2) {
      // An import may be back-dated past its ttl and is not held to any quota, so the model may
      // exceed max_total_blobs.
      const std::uint64_t at = now - in.ConsumeIntegralInRange<std::uint64_t>(0, 100);
      Bytes blob(in.ConsumeIntegralInRange<std::size_t>(0, 8), 0x33);
      relay.import_entry(token_at(t), at, blob);
      model[t].push_back({blob, at});
    } else {
      // A request: deposit (3), pull (4) or peek (5, 6), honest or damaged.
      const std::uint8_t op = kind == 3 ? OP_DEPOSIT : kind == 4 ? OP_PULL : OP_PEEK;
      // Flavours: 0 is honest, 1 uses the wrong key, 2 uses no key, 3 builds with op % 3 + 1, 4
      // replaces the nonce, and 5 replays. With nothing validated yet, 5 builds an honest request
      // instead.
      const int flavour = in.ConsumeIntegralInRange(0, 5);
      Sent s{op, {}, {}};
      if (flavour == 5 && !validated.empty()) {
        s = validated[in.ConsumeIntegralInRange<std::size_t>(0, validated.size() - 1)];
      } else {
        // The stamp lands within 50 seconds either side of now. Freshness is at most 40 seconds,
        // so both fresh and stale requests occur.
        const std::uint64_t ts = now + in.ConsumeIntegralInRange<std::uint64_t>(0, 100) - 50;
        if (op == OP_DEPOSIT) {
          s.blob.assign(in.ConsumeIntegralInRange<std::size_t>(0, 70), in.ConsumeIntegral<std::uint8_t>());
        }
        const std::uint8_t built_op = flavour == 3 ? static_cast<std::uint8_t>(op % 3 + 1) : op;
        const AccessKey* k = flavour == 1 ? &wrong : flavour == 2 ? nullptr : &key;
        const auto req = build(built_op, k, token_at(t), ts, s.blob, p.pow_difficulty);
        check(req.has_value());
        s.req = *req;
        if (flavour == 4) s.req.pow_nonce = in.ConsumeIntegral<std::uint64_t>();
      }
      // The slot is taken from the request itself, because a replay may name a token other than t.
      const std::size_t tok = s.req.token[0] - 1u;
      // This uses the absolute distance: with now 1000 and freshness 40, a stamp of 960 is fresh
      // and 959 is stale.
      const bool fresh = (now > s.req.timestamp ? now - s.req.timestamp : s.req.timestamp - now) <= p.freshness_secs;
      const bool seen_before = std::any_of(validated.begin(), validated.end(), [&](const Sent& v) {
        return v.op == s.op && v.req == s.req && v.blob == s.blob;
      });

      if (s.op == OP_DEPOSIT) {
        // Counts are taken before the call, since a successful deposit changes them.
        const std::size_t held = model[tok].size(), all = total();
        const auto res = relay.try_deposit(s.req, s.blob, now);
        if (res) {
          check(s.blob.size() <= p.max_blob_bytes && fresh && !seen_before);
          check(held < p.max_per_token && all < p.max_total_blobs);
          model[tok].push_back({s.blob, now});
          validated.push_back(s);
        } else {
          // Refusals for key, proof of work or replay are not checked against the model here.
          switch (res.error()) {
            case RelayReject::TooLarge: check(s.blob.size() > p.max_blob_bytes); break;
            case RelayReject::Stale: check(!fresh); break;
            // Quota refusals come after validation, so the request is recorded and a later
            // identical copy must count as a replay.
            case RelayReject::TokenFull: check(held >= p.max_per_token); validated.push_back(s); break;
            case RelayReject::RelayFull:
              check(held < p.max_per_token && all >= p.max_total_blobs);
              validated.push_back(s);
              break;
            default: break;
          }
        }
        if (seen_before) check(!res && (res.error() == RelayReject::Replay || res.error() == RelayReject::Stale));
      } else {
        // A pull empties the token's whole list, expired entries included, while a peek leaves it
        // untouched.
        const auto res = s.op == OP_PULL ? relay.try_pull(s.req, now) : relay.try_peek(s.req, now);
        if (res) {
          check(fresh && !seen_before);
          check(*res == live_blobs(tok));
          if (s.op == OP_PULL) model[tok].clear();
          validated.push_back(s);
        } else if (res.error() == RelayReject::Stale) {
          check(!fresh);
        }
        if (seen_before) check(!res && (res.error() == RelayReject::Replay || res.error() == RelayReject::Stale));
      }
    }

    // The relay holds exactly the model's entries.
    const RelayStats st = relay.stats();
    std::size_t occupied = 0;
    for (const auto& m : model) occupied += m.empty() ? 0 : 1;
    check(st.total_blobs == total() && st.tokens == occupied && relay.occupied_tokens() == occupied);
    check(st.max_total_blobs == p.max_total_blobs);
    // Exports are compared in order and include unswept expired entries, so deposit order and
    // deposited_at must match exactly.
    std::vector<Entry> exported[TOKENS];
    for (const ExportedEntry& e : relay.export_entries()) {
      check(e.token[0] >= 1 && e.token[0] <= TOKENS);
      exported[e.token[0] - 1].push_back({e.blob, e.deposited_at});
    }
    for (std::size_t i = 0; i < TOKENS; ++i) check(exported[i] == model[i]);
  }
  return 0;
}
