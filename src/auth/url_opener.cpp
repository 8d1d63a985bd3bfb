#include "auth/url_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tv::auth {

std::expected<void, std::string> open_url_with_system_opener(const std::string& url) {
    const char* setting = std::getenv("TOLLIVANCE_URL_OPENER");
    std::string program = (setting && *setting) ? setting : "xdg-open";
    std::string arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return std::unexpected("cannot start " + program + ": " + std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected("cannot wait for " + program + ": " + std::strerror(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return std::unexpected(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
    return std::unexpected(program + " ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace tv::auth
