/*
 * Starts the worker threads that run the two io_contexts, whose work guards keep run() from
 * returning while idle, and shuts everything down in a fixed order.
 */
#include "motori/runtime/runtime.hpp"

#include "motori/runtime/attese.hpp"

#include <algorithm>

namespace tessivar::runtime {

namespace {
std::size_t numero_workers(std::size_t richiesti) {
    if (richiesti != 0) return richiesti;
    // hardware_concurrency() may return 0 when the count is unknown; 0 and 1 both become 2.
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t bloccanti)
    : lavoro_(asio::make_work_guard(contesto_)),
      lavoro_sincro_(asio::make_work_guard(sincro_)),
      bloccante_(bloccanti) {
    const std::size_t n = numero_workers(workers);
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        workers_.emplace_back([this] {
            dettaglio::segna_worker_del_runtime();
            contesto_.run();
        });
    worker_sincro_ = std::thread([this] { sincro_.run(); });
}

Runtime::~Runtime() { ferma(); }

void Runtime::ferma() {
    fili_.ferma();
    lavoro_.reset();
    contesto_.stop();
    lavoro_sincro_.reset();
    sincro_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
    if (worker_sincro_.joinable()) worker_sincro_.join();
    // Without stop(), join() would also run the queued jobs to the end.
    bloccante_.stop();
    bloccante_.join();
}

}  // namespace tessivar::runtime
