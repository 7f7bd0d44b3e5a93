// Costs of the runtime plumbing: a synchronous call between two message
// services, and messages through a service's queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "Log.h"
#include "MsgService.h"
#include "Queue.h"
#include "Signal.h"

namespace {

constexpr int CallTimeoutMs = 10000;

struct Completion {
    Signal<int, int> done;  // error (0: success), result
};

struct Request {
    int value;
    std::shared_ptr<Completion> completion;
};

// Answers each request with value + 1.
class Callee : public MsgService<Callee> {
public:
    Callee() : MsgService("Callee") {}
    ~Callee() override
    {
        stop();
        waitStop();
    }
    void onMessage(Request request) { request.completion->done.emit(0, request.value + 1); }
};

// Queues a request and waits for its completion: -1 when it timed out.
int call(Callee& callee, int value)
{
    auto completion = std::make_shared<Completion>();
    auto result = std::make_shared<int>(-1);
    completion->done.connect([result](int error, int answer) {
        if (error == 0)
            *result = answer;
    });
    callee.sendMsg(Request{value, completion});
    return completion->done.wait(CallTimeoutMs) ? *result : -1;
}

// Forwards each request to the callee as a synchronous call from its own
// thread and answers with the callee's result.
class Caller : public MsgService<Caller> {
public:
    explicit Caller(Callee& callee) : MsgService("Caller"), m_callee(callee) {}
    ~Caller() override
    {
        stop();
        waitStop();
    }
    void onMessage(Request request) { request.completion->done.emit(0, call(m_callee, request.value)); }

private:
    Callee& m_callee;
};

void BM_SynchronousCallBetweenServices(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    Callee callee;
    Caller caller(callee);
    callee.run(false);
    caller.run(false);
    int value = 0;
    for (auto _ : state) {
        auto completion = std::make_shared<Completion>();
        auto result = std::make_shared<int>(-1);
        completion->done.connect([result](int, int answer) { *result = answer; });
        caller.sendMsg(Request{value, completion});
        if (!completion->done.wait(CallTimeoutMs) || *result != value + 1) {
            state.SkipWithError("call failed");
            break;
        }
        ++value;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SynchronousCallBetweenServices)->UseRealTime();

void BM_QueueSendReceive(benchmark::State& state)
{
    Queue<int> queue(100);
    int item = 0;
    for (auto _ : state) {
        queue.send(item);
        queue.receive(0, item);
        benchmark::DoNotOptimize(item);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueSendReceive);

// Counts handled messages; posts when the last of a batch arrived.
class Sink : public MsgService<Sink> {
public:
    Sink() : MsgService("Sink") {}
    ~Sink() override
    {
        stop();
        waitStop();
    }
    void onMessage(int last)
    {
        if (last != 0)
            batchDone.Post(1);
    }
    Semaphore batchDone{"", 0, 1};
};

void BM_MessagesThroughServiceQueue(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    const int batch = int(state.range(0));
    Sink sink;
    sink.run(false);
    for (auto _ : state) {
        for (int i = 1; i <= batch; ++i)
            sink.sendMsg(i == batch ? 1 : 0);
        if (!sink.batchDone.Wait(CallTimeoutMs)) {
            state.SkipWithError("batch lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_MessagesThroughServiceQueue)->Arg(1)->Arg(100)->UseRealTime();

} // namespace
