// A process that starts error reporting the way start-up does and then lets an
// exception escape a worker thread. The reporting test runs it and watches what
// reaches its local endpoint.
#include <stdexcept>
#include <thread>

#include "app/reporting.hpp"

int main() {
    auto guard = tv::app::reporting::start_error_reporting();
    guard->add_breadcrumb({{"message", "secret ref"}, {"data", {{"ref", "OP://Tollivance/vault/item"}, {"n", 3}}}});
    std::thread worker([] { throw std::runtime_error("upload failed: Authorization: Bearer TVDT_abcdef0123456789"); });
    worker.join();
    return 0;
}
