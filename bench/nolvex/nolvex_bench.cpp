// Cost of Nolvex's operation packets, and proof that they do not allocate.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "CProtocolExt.h"

namespace {

// Times an operation 33 request and reply between two packet objects, and the recovery of good
// frames from a damaged stream. Both run over an in-memory pipe, so no device takes part. The
// operator new replaced at the end bumps this counter, and the exchange reads it before and after
// each iteration to get allocations per packet. It is constant-initialized, so allocations during
// static initialization can be counted too.
std::atomic<long> g_allocations{0};

// Both directions of an exchange through one preallocated memory pipe.
class MemoryTransport : public nfc::CTransport {
public:
    // The buffer gets its full 1 MiB here, so send never allocates and adds nothing to the count;
    // unread data must fit in it.
    MemoryTransport() : m_bytes(1 << 20) { m_opened = true; }

    bool send(const uint8_t* data, uint32_t length) override
    {
        std::memcpy(m_bytes.data() + m_end, data, length);
        m_end += length;
        return true;
    }
    uint32_t recv(uint8_t* buffer, uint32_t maximum) override
    {
        const size_t n = std::min<size_t>(maximum, m_end - m_begin);
        std::memcpy(buffer, m_bytes.data() + m_begin, n);
        m_begin += n;
        // Rewinding a drained pipe keeps the offsets from creeping towards the end of the buffer
        // over many iterations.
        if (m_begin == m_end)
            m_begin = m_end = 0;
        return uint32_t(n);
    }
    bool setRecvTimeout(uint32_t) override { return true; }

    void load(const std::vector<uint8_t>& stream)
    {
        std::memcpy(m_bytes.data(), stream.data(), stream.size());
        m_begin = 0;
        m_end = stream.size();
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_begin = 0;
    size_t m_end = 0;
};

void BM_Operation33Exchange(benchmark::State& state)
{
    const std::vector<uint8_t> tpdu(size_t(state.range(0)), 0x5A);
    MemoryTransport pipe;
    nfc::CProtocolExt client(pipe);
    // Both ends share one pipe with a single queue, so each packet must be read completely before
    // the other side sends.
    nfc::CProtocolExt server(pipe);
    long allocations = 0;
    for (auto _ : state) {
        const long before = g_allocations.load(std::memory_order_relaxed);
        client.clearPacket();
        client.addOperationToPacket(33);
        client.addToPacket(nfc::Tag::TPDU, uint16_t(tpdu.size()), tpdu.data());
        client.sendPacket();

        uint8_t operation = 0;
        const uint8_t* data = nullptr;
        uint16_t length = 0;
        server.recvPacket(nullptr, 0);
        server.loadOperationFromPacket(&operation);
        server.loadFromPacket(nfc::Tag::TPDU, &data, &length);
        // The reply below reuses data and length, so the echo relies on clearPacket leaving the
        // received TPDU readable.
        server.clearPacket();
        server.addToPacket(nfc::Tag::STATUS, uint32_t(nfc::OK));
        server.addToPacket(nfc::Tag::TPDU, length, data);
        server.sendPacket();

        nfc::Status status = nfc::NO_STATUS;
        if (!client.recvPacket(&status, 0) || status != nfc::OK ||
            !client.loadFromPacket(nfc::Tag::TPDU, &data, &length) || length != tpdu.size())
            state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(data);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    // Each iteration sends a request and a reply, so one allocation per iteration would show as
    // 0.5.
    state.counters["allocs_per_packet"] = double(allocations) / double(state.iterations() * 2);
    state.SetItemsProcessed(int64_t(state.iterations()) * 2); // packets
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * state.range(0));
}

// Good frames each behind stray start bytes and a frame with a bad CRC.
void BM_ReceptionThroughput(benchmark::State& state)
{
    MemoryTransport builder;
    nfc::CProtocolExt writer(builder);
    std::vector<uint8_t> stream;
    int goodFrames = 0;
    uint8_t frame[nfc::CProtocol::BUFFER_SIZE];
    for (int i = 0; i < 64; ++i) {
        const uint8_t noise[] = {0x55, 0x1A, 0x00, 0x00, 0x1A};
        stream.insert(stream.end(), noise, noise + 4);
        writer.clearPacket();
        writer.addToPacket(nfc::Tag::TPDU, uint32_t(i));
        writer.sendPacket();
        const uint32_t bad = builder.recv(frame, sizeof frame);
        // One flipped bit in the last byte spoils the frame while everything before it stays
        // intact.
        frame[bad - 1] ^= 0x01;
        stream.insert(stream.end(), frame, frame + bad);
        writer.clearPacket();
        std::vector<uint8_t> data(200, uint8_t(i));
        writer.addToPacket(nfc::Tag::TPDU, uint16_t(data.size()), data.data());
        writer.sendPacket();
        const uint32_t good = builder.recv(frame, sizeof frame);
        stream.insert(stream.end(), frame, frame + good);
        ++goodFrames;
    }
    MemoryTransport source;
    nfc::CProtocolExt reader(source);
    for (auto _ : state) {
        source.load(stream);
        int received = 0;
        while (reader.peekPacket())
            ++received;
        // Accepting the damaged frames too would give 128 instead of 64, and losing good ones
        // would give fewer, so the count must match exactly.
        if (received != goodFrames)
            state.SkipWithError("frames lost");
    }
    // Noise and rejected frames count as processed bytes, since the reader has to get through them
    // as well.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

} // namespace

BENCHMARK(BM_Operation33Exchange)->Arg(256)->Arg(4000);
BENCHMARK(BM_ReceptionThroughput);

// Counts every heap allocation of the program.
void* operator new(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory, so a zero size asks for
    // one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
