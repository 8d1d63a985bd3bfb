// fake-browser [--wait] URL
// A stand-in for the desktop's web browser on machines without one: it loads URL,
// follows redirects (http and https only, at most 10) and prints the final
// page's status line to standard error. Without --wait it detaches at once and
// exits 0, as a desktop opener does; the page is loaded in the background.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

int load(const std::string& start) {
    std::string url = start;
    CURL* h = curl_easy_init();
    if (!h) return 1;
    int rc = 1;
    for (int hop = 0; hop <= 10; ++hop) {
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
        CURLcode c = curl_easy_perform(h);
        if (c != CURLE_OK) {
            std::fprintf(stderr, "fake-browser: %s\n", curl_easy_strerror(c));
            break;
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* next = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        if (status >= 300 && status < 400 && next) {
            url = next;
            continue;
        }
        std::fprintf(stderr, "fake-browser: final status %ld\n", status);
        rc = status >= 200 && status < 300 ? 0 : 1;
        break;
    }
    curl_easy_cleanup(h);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    bool wait = false;
    std::string url;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--wait") wait = true;
        else url = a;
    }
    if (url.empty()) {
        std::fprintf(stderr, "usage: fake-browser [--wait] URL\n");
        return 2;
    }
    if (!wait) {
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid > 0) return 0;
        setsid();
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return load(url);
}
