/*
 * Bounds malloc arenas first, then enters run, which never returns.
 */
#include "app/app.hpp"
#include "platform/memory.hpp"

int main(int argc, char** argv) {
    tv::platform::bound_malloc_arenas();
    tv::app::run(argc, argv);
}
