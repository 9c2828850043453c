// A module that needs a library with no MinGW build here (libcurl's start call, declared as the library
// declares it): added to the link check, it must make the link fail.
extern "C" void* curl_easy_init(void);

namespace orvane::link_check {
void* start_a_transfer() { return curl_easy_init(); }
}  // namespace orvane::link_check
