// The libcurl plumbing shared by every client built on it: one-time initialisation, handle
// owners, and one transfer run on the calling thread that a cancelled context ends at once.
#pragma once

#include <curl/curl.h>

#include "base/context.h"
#include "base/error.h"

namespace tamblo::platform::http::curl {

// curl_global_init, once per process (it is not thread-safe); the process never calls
// curl_global_cleanup, so handles may live until exit.
Status GlobalInit();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Runs the transfer of easy through multi to its end and returns libcurl's result for it
// (CURLE_RECV_ERROR when it ended without one). Fails with "failed to start the transfer", the
// multi interface's error text, or ctx's error once ctx ends (which wakes the wait at once
// instead of at libcurl's next progress tick). easy is removed from multi on every way out.
Result<CURLcode> RunTransfer(CURLM* multi, CURL* easy, const Context& ctx);

// The error of a transfer that ended with code: ErrTimeout for a time-out, else the text of
// errbuf (the handle's CURLOPT_ERRORBUFFER) or libcurl's text for the code.
Error TransferError(CURLcode code, const char* errbuf);

}  // namespace tamblo::platform::http::curl
