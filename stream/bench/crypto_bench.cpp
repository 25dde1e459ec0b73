// Sealing and opening one 1060-byte video packet, against the bare ChaCha20-Poly1305
// calls on the same buffers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <sodium.h>

#include "stream/net/crypto.hpp"

namespace {

using namespace ombrafell_stream::net::crypto;

// Every benchmark here works on a payload of this size, so their bytes-per-second figures compare
// directly.
constexpr std::size_t packet_size = 1060;

// Fills a fixed key with byte i = i * 7 + 1, wrapping modulo 256 (1, 8, 15, ...). A Sealer and an
// Opener built from two calls therefore hold equal keys, and the opening benchmarks can
// authenticate what was sealed.
Key bench_key() {
    Key key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

// The payload repeats the bytes 0 to 255.
std::vector<std::uint8_t> bench_payload() {
    std::vector<std::uint8_t> payload(packet_size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    return payload;
}

// Lays out the datagram by hand: byte 0 set to 1, then the 8-byte counter in host byte order, with
// the ciphertext and tag starting at header_size. The libsodium call is the only real work, so
// this is the floor the Sealer benchmarks are measured against.
void BM_BareEncrypt(benchmark::State& state) {
    // The bare libsodium calls need the library initialised. The Sealer benchmarks leave that to
    // the crypto module.
    if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
    const Key key = bench_key();
    const auto payload = bench_payload();
    // The buffer has room for the payload plus the sealing overhead and is reused every iteration,
    // so no allocation is timed.
    std::vector<std::uint8_t> out(packet_size + overhead);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        out[0] = 1;
        std::memcpy(out.data() + 1, &counter, 8);
        std::uint8_t nonce[12] = {};
        // The nonce is four zero bytes followed by the counter. Incrementing the counter gives
        // each iteration a nonce never used before with this key.
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        unsigned long long written = 0;
        // The header is passed as associated data: it is authenticated but left in clear, while
        // the ciphertext and tag are written after it.
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + header_size, &written, payload.data(), payload.size(),
                                                  out.data(), header_size, nullptr, nonce, key.data());
        // Together with ClobberMemory, this keeps the compiler from dropping the encryption whose
        // output is never read.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Only plaintext bytes are counted, not header or tag, matching every other benchmark here.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * packet_size);
}
BENCHMARK(BM_BareEncrypt);

// Does the same job through the Sealer, which keeps its own counter and header, writing into a
// buffer prepared before the loop.
void BM_SealInto(benchmark::State& state) {
    Sealer sealer(bench_key());
    const auto payload = bench_payload();
    std::vector<std::uint8_t> out(packet_size + overhead);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sealer.seal_into(Kind::Video, payload, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * packet_size);
}
BENCHMARK(BM_SealInto);

// The Sealer returns a new datagram each time, so the gap from BM_SealInto is the cost of
// returning that datagram.
void BM_Seal(benchmark::State& state) {
    Sealer sealer(bench_key());
    const auto payload = bench_payload();
    for (auto _ : state) {
        auto datagram = sealer.seal(Kind::Video, payload);
        benchmark::DoNotOptimize(datagram.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * packet_size);
}
BENCHMARK(BM_Seal);

// A single datagram is sealed before the loop and decrypted over and over. Its nonce is rebuilt
// from bytes 1 to 8, where the counter sits in the layout above.
void BM_BareDecrypt(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
    Sealer sealer(bench_key());
    const Key key = bench_key();
    // The Sealer and the bare key both come from bench_key, so decryption uses the key that sealed
    // the datagram.
    const auto datagram = sealer.seal(Kind::Video, bench_payload());
    std::vector<std::uint8_t> out(packet_size);
    for (auto _ : state) {
        std::uint8_t nonce[12] = {};
        std::memcpy(nonce + 4, datagram.data() + 1, 8);
        unsigned long long written = 0;
        // The length passed is the datagram minus its header, so it includes the tag. rc is 0 only
        // when the tag verifies over both header and ciphertext.
        int rc = crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr,
                                                           datagram.data() + header_size,
                                                           datagram.size() - header_size, datagram.data(),
                                                           header_size, nonce, key.data());
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * packet_size);
}
BENCHMARK(BM_BareDecrypt);

// Opens the same sealed datagram each iteration into an output buffer sized to the payload alone.
void BM_OpenInto(benchmark::State& state) {
    Sealer sealer(bench_key());
    Opener opener(bench_key());
    const auto datagram = sealer.seal(Kind::Video, bench_payload());
    std::vector<std::uint8_t> out(packet_size);
    for (auto _ : state) {
        auto opened = opener.open_into(datagram, out);
        benchmark::DoNotOptimize(opened);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * packet_size);
}
BENCHMARK(BM_OpenInto);

// Like BM_OpenInto, but the Opener returns its result instead of filling a buffer supplied by the
// caller.
void BM_Open(benchmark::State& state) {
    Sealer sealer(bench_key());
    Opener opener(bench_key());
    const auto datagram = sealer.seal(Kind::Video, bench_payload());
    for (auto _ : state) {
        auto opened = opener.open(datagram);
        benchmark::DoNotOptimize(opened);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * packet_size);
}
BENCHMARK(BM_Open);

}  // namespace
