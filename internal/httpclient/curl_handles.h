// Owners of libcurl's handles, for the client's own files: each handle is
// owned the moment it is made.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace harrowlark::httpclient {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A list of header lines as libcurl takes them.
class HeaderList {
 public:
  // Appends line; false when out of memory (the list is left as it was).
  bool Append(const std::string& line) {
    curl_slist* grown = curl_slist_append(head_.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)head_.release();  // grown starts with the same nodes
    head_.reset(grown);
    return true;
  }
  curl_slist* get() const { return head_.get(); }

 private:
  struct Deleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, Deleter> head_;
};

}  // namespace harrowlark::httpclient
