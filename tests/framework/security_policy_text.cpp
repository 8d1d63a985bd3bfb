// Prints the window's content security policy, with the page's error-report
// address given as the only argument (none: the build's own), for the
// front-end's test that compares it with the policy of the page's manifest
// (frontend/tests/unit/manifest.test.ts).
#include <cstdio>

#include "framework/app.hpp"

int main(int argc, char** argv) {
    const std::string policy = argc > 1 ? tv::framework::application_security_policy({}, argv[1])
                                        : tv::framework::application_security_policy();
    std::puts(policy.c_str());
    return 0;
}
