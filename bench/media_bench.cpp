// media_bench.cpp: media encryption against the work it cannot avoid.
//
// The floor of encrypt_media and decrypt_media is libsodium's
// ChaCha20-Poly1305 over every 48 KiB chunk plus the library's SHA-256 over
// all ciphertext. BM_media_floor_* measure exactly that, into buffers made
// once; BM_media_*_ratio run each operation and its floor alternately in every
// iteration and report op/floor, the figure to read on a busy machine.
// BM_media_fresh_memory shows what merely obtaining and first touching an
// output of that size costs (page faults), which an operation returning fresh
// buffers pays and the floor does not.
//
// BM_media_peak_memory runs one 64 MiB encryption and decryption in a forked
// child and reports how far peak resident memory rose during each call above
// what was resident before it (Linux: VmHWM, reset through clear_refs).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>

#include "quenlix/media.hpp"
#include "sha256_internal.hpp"

namespace {

using namespace quenlix;

constexpr std::int64_t MiB = 1 << 20;

Bytes make_plaintext(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return b;
}

std::size_t chunks_for(std::size_t n) { return std::max<std::size_t>(1, (n + media::CHUNK_SIZE - 1) / media::CHUNK_SIZE); }

void BM_media_encrypt(benchmark::State& state) {
  const Bytes pt = make_plaintext(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto enc = media::encrypt_media(pt, "video/mp4", 0);
    benchmark::DoNotOptimize(enc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_media_decrypt(benchmark::State& state) {
  const Bytes pt = make_plaintext(static_cast<std::size_t>(state.range(0)));
  auto enc = media::encrypt_media(pt, "video/mp4", 0);
  for (auto _ : state) {
    auto out = media::decrypt_media(enc->manifest, enc->chunks);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Floor holds the buffers of the floor measurements, made once: the padded
// plaintext of every chunk and the sealed chunks back to back.
struct Floor {
  explicit Floor(std::size_t n)
      : count(chunks_for(n)), pt(make_plaintext(count * media::CHUNK_SIZE)), ct(count * media::SEALED_CHUNK_SIZE) {
    if (sodium_init() < 0) std::abort();
    seal_and_hash();
  }

  // The floor of encryption: seal every padded chunk, hash every sealed chunk.
  Bytes32 seal_and_hash() {
    detail::Sha256 h;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* out = ct.data() + i * media::SEALED_CHUNK_SIZE;
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + media::CHUNK_SIZE, nullptr,
                                                         pt.data() + i * media::CHUNK_SIZE, media::CHUNK_SIZE, aad,
                                                         sizeof aad, nullptr, nonce, key);
      h.update(ByteView(out, media::SEALED_CHUNK_SIZE));
    }
    return h.finish();
  }

  // The floor of decryption: hash every sealed chunk, then open every chunk.
  bool hash_and_open() {
    detail::Sha256 h;
    h.update(ct);
    benchmark::DoNotOptimize(h.finish());
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* in = ct.data() + i * media::SEALED_CHUNK_SIZE;
      ok &= crypto_aead_chacha20poly1305_ietf_decrypt_detached(pt.data() + i * media::CHUNK_SIZE, nullptr, in,
                                                               media::CHUNK_SIZE, in + media::CHUNK_SIZE, aad,
                                                               sizeof aad, nonce, key) == 0;
    }
    return ok;
  }

  std::size_t count;
  Bytes pt;
  Bytes ct;
  std::uint8_t key[32] = {1};
  std::uint8_t nonce[12] = {2};
  std::uint8_t aad[24] = {3};
};

void BM_media_floor_seal_hash(benchmark::State& state) {
  Floor f(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.seal_and_hash());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_media_floor_hash_open(benchmark::State& state) {
  Floor f(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!f.hash_and_open()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(f.pt.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// thread_cpu_ns: time this thread ran, kernel time on its behalf (page
// faults) included, time it waited for a core excluded.
double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The ratios interleave the operation with its floor in every iteration, so
// that both see the same machine even while other work comes and goes; the
// counters op/floor are the figures to read.
void BM_media_encrypt_ratio(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Bytes pt = make_plaintext(n);
  Floor f(n);
  double op = 0, floor = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_ns();
    benchmark::DoNotOptimize(f.seal_and_hash());
    const double t1 = thread_cpu_ns();
    auto enc = media::encrypt_media(pt, "video/mp4", 0);
    benchmark::DoNotOptimize(enc);
    const double t2 = thread_cpu_ns();
    floor += t1 - t0;
    op += t2 - t1;
  }
  state.counters["op/floor"] = op / floor;
}

void BM_media_decrypt_ratio(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto enc = media::encrypt_media(make_plaintext(n), "video/mp4", 0);
  Floor f(n);
  double op = 0, floor = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_ns();
    benchmark::DoNotOptimize(f.hash_and_open());
    const double t1 = thread_cpu_ns();
    auto out = media::decrypt_media(enc->manifest, enc->chunks);
    benchmark::DoNotOptimize(out);
    const double t2 = thread_cpu_ns();
    floor += t1 - t0;
    op += t2 - t1;
  }
  state.counters["op/floor"] = op / floor;
}

// Obtaining and first touching an output of the plaintext's size: paid by any
// operation that returns fresh memory, and not part of the floor above.
void BM_media_fresh_memory(benchmark::State& state) {
  for (auto _ : state) {
    Bytes out(static_cast<std::size_t>(state.range(0)));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// --- peak memory ---------------------------------------------------------------------

// status_kib reads one "Name: N kB" line of /proc/self/status; -1 if absent.
long status_kib(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':') {
      return std::stol(line.substr(len + 1));
    }
  }
  return -1;
}

// reset_peak makes VmHWM equal the current resident size (Linux 4.0 and later).
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct PeakReport {
  long plaintext_kib, ciphertext_kib, encrypt_rise_kib, decrypt_rise_kib;
  int ok;
};

PeakReport measure_peak_in_this_process() {
  PeakReport r{};
  // A small round first, so that code pages and one-time set-up are not
  // counted as the large call's memory.
  if (auto warm = media::encrypt_media(Bytes(100), "", 0)) (void)media::decrypt_media(warm->manifest, warm->chunks);
  malloc_trim(0);
  const Bytes pt = make_plaintext(media::MAX_MEDIA);
  r.plaintext_kib = static_cast<long>(pt.size() / 1024);
  r.ciphertext_kib = static_cast<long>(media::MAX_CHUNKS * media::SEALED_CHUNK_SIZE / 1024);

  malloc_trim(0);
  if (!reset_peak()) return r;
  long before = status_kib("VmRSS");
  auto enc = media::encrypt_media(pt, "video/mp4", 0);
  r.encrypt_rise_kib = status_kib("VmHWM") - before;

  malloc_trim(0);
  if (!reset_peak() || !enc) return r;
  before = status_kib("VmRSS");
  auto dec = media::decrypt_media(enc->manifest, enc->chunks);
  r.decrypt_rise_kib = status_kib("VmHWM") - before;
  r.ok = dec && *dec == pt;
  return r;
}

void BM_media_peak_memory(benchmark::State& state) {
  PeakReport r{};
  for (auto _ : state) {
    // A child starts from a settled heap and keeps the parent's peak out of it.
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const PeakReport child = measure_peak_in_this_process();
      const ssize_t w = ::write(fds[1], &child, sizeof child);
      ::_exit(w == sizeof child ? 0 : 1);
    }
    ::close(fds[1]);
    const ssize_t got = ::read(fds[0], &r, sizeof r);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != sizeof r || !r.ok) {
      state.SkipWithError("peak measurement failed (needs Linux /proc/self/clear_refs)");
      return;
    }
  }
  state.counters["plaintext_MiB"] = static_cast<double>(r.plaintext_kib) / 1024;
  state.counters["ciphertext_MiB"] = static_cast<double>(r.ciphertext_kib) / 1024;
  // Rise of peak memory during each call above what was resident before it:
  // encryption should add the ciphertext and little else, decryption the
  // plaintext and little else.
  state.counters["enc_rise_MiB"] = static_cast<double>(r.encrypt_rise_kib) / 1024;
  state.counters["enc_extra_KiB"] = static_cast<double>(r.encrypt_rise_kib - r.ciphertext_kib);
  state.counters["dec_rise_MiB"] = static_cast<double>(r.decrypt_rise_kib) / 1024;
  state.counters["dec_extra_KiB"] = static_cast<double>(r.decrypt_rise_kib - r.plaintext_kib);
}

}  // namespace

BENCHMARK(BM_media_encrypt)->Arg(MiB)->Arg(64 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_media_floor_seal_hash)->Arg(MiB)->Arg(64 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_media_decrypt)->Arg(MiB)->Arg(64 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_media_floor_hash_open)->Arg(MiB)->Arg(64 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_media_encrypt_ratio)->Arg(MiB)->Arg(64 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_media_decrypt_ratio)->Arg(MiB)->Arg(64 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_media_fresh_memory)->Arg(MiB)->Arg(64 * MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_media_peak_memory)->Iterations(1)->Unit(benchmark::kMillisecond);
