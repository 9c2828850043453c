// HTTPS through libcurl.
#include "orvane/platform/download.hpp"

#include <curl/curl.h>

#include <mutex>

namespace orvane::platform {

namespace {

// libcurl calls this for each piece of the body as it arrives; returning a count other than the
// one handed in would make it abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

class CurlClient final : public HttpClient {
public:
    CurlClient() {
        // The flag is shared by all instances, so the global set-up runs once per process, before
        // the first handle is made.
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    std::string get(const std::string& url, const FetchOptions& options) override {
        // Only HTTPS: a plain or redirected-to-plain location could hand over anyone's bytes.
        if (url.rfind("https://", 0) != 0) throw TransferError(url, "only HTTPS locations are fetched");
        // A fresh handle for each call keeps options from leaking between fetches, and the deleter
        // frees it on the throwing paths too.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
        if (!h) throw TransferError(url, "the HTTP client could not start");
        std::string body;
        // Starts empty so that the failure branch can tell whether libcurl left a detailed
        // message.
        char error[CURL_ERROR_SIZE] = {};
        const long seconds = static_cast<long>(options.timeout.count());
        CURL* c = h.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
        // threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Without this a 404 would count as success and its error page would be returned as the
        // body.
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, seconds);
        // No data for the whole time-out ends the transfer; a slow but moving one goes on.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        CURLcode rc = curl_easy_perform(c);
        // A 404 throws with status 404; a connection lost after a 200 header throws with 0, since
        // the status is passed on only for HTTP errors.
        if (rc != CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
            throw TransferError(url, error[0] ? error : curl_easy_strerror(rc),
                                rc == CURLE_HTTP_RETURNED_ERROR ? status : 0);
        }
        return body;
    }
};

}  // namespace

HttpClientPtr system_http_client() {
    static const HttpClientPtr real = std::make_shared<CurlClient>();
    return real;
}

}  // namespace orvane::platform
