// How late the stand-in's real-clock sleeps wake: the low queue's pacing on the real clock is one
// sleep per interval, so this lateness is its whole error. Counters: mean and p99 lateness in
// microseconds, from a system thread as the driver's worker sleeps, and the sleeper's CPU per sleep.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/ke.h"
#include "platform/testing.h"

namespace {

namespace pt = platform::testing;

struct SleepJob {
    LONGLONG interval = 0;  // 100 ns
    int count = 0;
    std::vector<double> late_us;
    double cpu_us = 0;  // the sleeping thread's CPU over all its sleeps: what the final spin costs
};

double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

void sleeper(PVOID context) {
    auto* job = (SleepJob*)context;
    double cpu0 = thread_cpu_us();
    for (int i = 0; i < job->count; ++i) {
        LARGE_INTEGER d;
        d.QuadPart = -job->interval;
        auto t0 = std::chrono::steady_clock::now();
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        job->late_us.push_back(took - (double)job->interval / 10.0);
    }
    job->cpu_us = thread_cpu_us() - cpu0;
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void BM_RealClockSleepLateness(benchmark::State& state) {
    pt::Reset();
    pt::UseRealClock();
    SleepJob job;
    job.interval = state.range(0) * 10;                               // range in microseconds
    job.count = (int)std::max<int64_t>(5, 2000000 / state.range(0));  // about two seconds per run
    for (auto _ : state) {
        job.late_us.clear();
        HANDLE h;
        if (PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, sleeper, &job) != STATUS_SUCCESS) {
            state.SkipWithError("no system thread");
            return;
        }
        PVOID thread;
        ObReferenceObjectByHandle(h, 0, nullptr, KernelMode, &thread, nullptr);
        ZwClose(h);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    std::sort(job.late_us.begin(), job.late_us.end());
    double sum = 0;
    for (double v : job.late_us) sum += v;
    state.counters["late_mean_us"] = sum / (double)job.late_us.size();
    state.counters["late_p50_us"] = job.late_us[job.late_us.size() / 2];
    state.counters["late_p99_us"] = job.late_us[job.late_us.size() * 99 / 100];
    state.counters["sleeps"] = (double)job.late_us.size();
    state.counters["cpu_us_per_sleep"] = job.cpu_us / (double)job.late_us.size();
}
BENCHMARK(BM_RealClockSleepLateness)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
